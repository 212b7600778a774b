#include "support/process_watch.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace zelvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<ProcStat> proc_stat(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (!file || close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    ProcStat stat;
    pid_t parent = 0;
    fields >> stat.state >> parent >> stat.group;
    return stat;
}

std::vector<pid_t> live_members(pid_t group)
{
    std::vector<pid_t> members;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto stat = proc_stat(std::stoi(name));
        if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X')
            members.push_back(std::stoi(name));
    }
    return members;
}

bool group_ends(pid_t group)
{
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
        if (!proc_stat(pid))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

long peak_resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace zelvo::test
