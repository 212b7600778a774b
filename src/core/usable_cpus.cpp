#include "core/usable_cpus.h"

#include "core/files.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <thread>

namespace zelvo::core {
namespace {

// Each of these files holds one short line; the bound only keeps a strange mount from costing the start.
constexpr std::uint64_t max_cgroup_file_bytes = 64 * 1024;

std::optional<std::string> read_small_file(const std::string& path)
{
    auto bytes = read_file(path, max_cgroup_file_bytes);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

std::string_view trim_line(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    return text;
}

// A whole decimal number and nothing else, or nothing.
template <class Number> std::optional<Number> parse_number(std::string_view text)
{
    Number value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Whole CPUs for `quota` microseconds of CPU time per `period`, rounded up; nothing unless both are positive.
std::optional<std::size_t> whole_cpus(std::int64_t quota, std::int64_t period)
{
    if (quota <= 0 || period <= 0)
        return std::nullopt;
    return static_cast<std::size_t>(quota / period + (quota % period != 0 ? 1 : 0));
}

// cgroup v2 "cpu.max": "QUOTA PERIOD", QUOTA being "max" when there is none.
std::optional<std::size_t> limit_of_cpu_max(std::string_view text)
{
    text = trim_line(text);
    auto space = text.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    auto quota = parse_number<std::int64_t>(text.substr(0, space));
    auto period = parse_number<std::int64_t>(text.substr(space + 1));
    if (!quota || !period)
        return std::nullopt; // "max" included
    return whole_cpus(*quota, *period);
}

// cgroup v1: "cpu.cfs_quota_us" holds -1 when there is no quota.
std::optional<std::size_t> limit_of_cfs_files(const std::string& folder)
{
    auto quota_text = read_small_file(folder + "/cpu.cfs_quota_us");
    if (!quota_text)
        return std::nullopt;
    auto quota = parse_number<std::int64_t>(trim_line(*quota_text));
    if (!quota || *quota <= 0)
        return std::nullopt;
    auto period_text = read_small_file(folder + "/cpu.cfs_period_us");
    if (!period_text)
        return std::nullopt;
    auto period = parse_number<std::int64_t>(trim_line(*period_text));
    if (!period)
        return std::nullopt;
    return whole_cpus(*quota, *period);
}

bool names_cpu_controller(std::string_view controllers)
{
    while (!controllers.empty()) {
        auto comma = controllers.find(',');
        if (controllers.substr(0, comma) == "cpu")
            return true;
        if (comma == std::string_view::npos)
            break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

// The folder of the cgroup `path` (as /proc/self/cgroup names it) in the hierarchy mounted at `root`.
std::string folder_below(const std::string& root, std::string_view path)
{
    std::string folder = root;
    if (path != "/")
        folder.append(path);
    return folder;
}

std::size_t affinity_cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    // EINVAL: the kernel's CPU mask is larger than a cpu_set_t; try larger sets.
    int error = errno;
    for (int cpus = 2 * CPU_SETSIZE; error == EINVAL && cpus <= 64 * 1024; cpus *= 2) {
        cpu_set_t* large = CPU_ALLOC(cpus);
        if (!large)
            break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, large);
        const bool read = ::sched_getaffinity(0, size, large) == 0;
        error = read ? 0 : errno;
        const int count = read ? CPU_COUNT_S(size, large) : 0;
        CPU_FREE(large);
        if (read)
            return static_cast<std::size_t>(count);
    }
    return std::thread::hardware_concurrency();
}

} // namespace

std::optional<std::size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup, const std::string& cgroup_root)
{
    std::optional<std::string> unified_path;
    while (!proc_self_cgroup.empty()) {
        auto end = proc_self_cgroup.find('\n');
        std::string_view line = proc_self_cgroup.substr(0, end);
        proc_self_cgroup.remove_prefix(end == std::string_view::npos ? proc_self_cgroup.size() : end + 1);
        // ID:CONTROLLERS:PATH; the path itself may hold a colon.
        auto first = line.find(':');
        auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        std::string_view id = line.substr(0, first);
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string_view path = line.substr(second + 1);
        if (path.empty() || path.front() != '/')
            continue;
        // Where a v1 hierarchy has the cpu controller, the v2 one cannot have it.
        if (names_cpu_controller(controllers))
            return limit_of_cfs_files(folder_below(cgroup_root + "/" + std::string(controllers), path));
        if (id == "0" && controllers.empty())
            unified_path = std::string(path);
    }
    if (!unified_path)
        return std::nullopt;
    auto cpu_max = read_small_file(folder_below(cgroup_root, *unified_path) + "/cpu.max");
    if (!cpu_max)
        return std::nullopt;
    return limit_of_cpu_max(*cpu_max);
}

std::size_t usable_cpu_count()
{
    std::size_t cpus = std::max<std::size_t>(1, affinity_cpu_count());
    if (auto cgroups = read_small_file("/proc/self/cgroup"))
        if (auto limit = cgroup_cpu_limit(*cgroups, "/sys/fs/cgroup"))
            cpus = std::min(cpus, std::max<std::size_t>(1, *limit));
    return cpus;
}

} // namespace zelvo::core
