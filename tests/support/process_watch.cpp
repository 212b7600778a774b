/*
 * Reads /proc to see which processes are still alive, by group or by parent and name, and polls
 * until a group or a single process is gone. Every helper builds on proc_stat, which treats any
 * failed open or read as the process having ended.
 */
#include "support/process_watch.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace zelvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<ProcStat> proc_stat(pid_t pid)
{
    // Plain reads: the process may end between the open and the read, which then fails with ESRCH (a stream's
    // buffer would throw on that); a failed open or read means it is gone.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    // The name may contain spaces or ')', so fields are parsed after the last ')': in "12 (a b) S
    // 1 12 ..." the state is S, the parent is 1 and the group is 12.
    auto close = text.rfind(')');
    if (got < 0 || close == std::string::npos || close + 2 >= text.size())
        return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    ProcStat stat;
    fields >> stat.state >> stat.parent >> stat.group;
    if (auto open = text.find('('); open != std::string::npos && open < close)
        stat.name = text.substr(open + 1, close - open - 1);
    return stat;
}

namespace {

// The processes of /proc that are not dead or zombies and whose stat `wanted` accepts.
template <typename Wanted> std::vector<pid_t> live_processes(Wanted wanted)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto number = entry.path().filename().string();
        // Only numeric entries are processes, so names such as self are skipped; an unreadable
        // /proc yields an empty list through ec.
        if (number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto stat = proc_stat(std::stoi(number));
        // A process that ends between the listing and its stat simply drops out.
        if (stat && stat->state != 'Z' && stat->state != 'X' && wanted(*stat))
            found.push_back(std::stoi(number));
    }
    return found;
}

} // namespace

std::vector<pid_t> live_members(pid_t group)
{
    return live_processes([group](const ProcStat& stat) { return stat.group == group; });
}

std::vector<pid_t> live_children(pid_t parent, std::string_view name)
{
    return live_processes([parent, name](const ProcStat& stat) { return stat.parent == parent && stat.name == name; });
}

bool group_ends(pid_t group)
{
    // 3000 rounds of 10 ms bound the wait at about 30 s.
    for (int i = 0; i < 3000; ++i) {
        if (live_members(group).empty())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool process_reaped(pid_t pid)
{
    for (int i = 0; i < 3000; ++i) {
        // A zombie still has a stat file, so this succeeds only once its parent has reaped it.
        if (!proc_stat(pid))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

long peak_resident_kib(pid_t pid)
{
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace zelvo::test
