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

// The cgroup files hold a line each, /proc/self/cgroup a line per hierarchy, /proc/self/mountinfo a line per
// mount (some tens of kilobytes on a host with many); the bounds only keep a strange mount from costing the start.
constexpr std::uint64_t max_cgroup_file_bytes = 64 * 1024;
constexpr std::uint64_t max_mountinfo_bytes = 1024 * 1024;

std::optional<std::string> read_small_file(const std::string& path, std::uint64_t max_bytes = max_cgroup_file_bytes)
{
    auto bytes = read_file(path, max_bytes);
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

// The text up to the next `separator` (or the end), taken off `text`.
std::string_view take_until(std::string_view& text, char separator)
{
    auto end = text.find(separator);
    std::string_view taken = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return taken;
}

// Whether the comma-separated `list` (a cgroup line's controllers, a mount's super options) holds `word`.
bool lists(std::string_view list, std::string_view word)
{
    while (!list.empty())
        if (take_until(list, ',') == word)
            return true;
    return false;
}

bool is_octal_digit(char c)
{
    return c >= '0' && c <= '7';
}

// A mountinfo field with its octal escapes ("\040" for a space, also tab, newline and backslash) decoded.
std::string unescape_mount_field(std::string_view field)
{
    std::string text;
    text.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4 && is_octal_digit(field[i + 1]) && is_octal_digit(field[i + 2])
            && is_octal_digit(field[i + 3])) {
            text.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// The part of the cgroup `path` below the cgroup `root` ("" for the root itself), or nothing where `path` is not
// at or below `root`.
std::optional<std::string_view> path_below(std::string_view path, std::string_view root)
{
    if (root == "/")
        return path == "/" ? std::string_view() : path;
    if (!path.starts_with(root))
        return std::nullopt;
    std::string_view rest = path.substr(root.size());
    if (!rest.empty() && rest.front() != '/')
        return std::nullopt; // "/docker/ab" is not below "/docker/a"
    return rest;
}

// Whether a cgroup path climbs out of the cgroup namespace's root, as the kernel shows the cgroup of a process
// outside that root ("/../sibling"): no mount of the namespace shows it.
bool climbs(std::string_view path)
{
    for (std::size_t at = path.find("/.."); at != std::string_view::npos; at = path.find("/..", at + 1))
        if (at + 3 == path.size() || path[at + 3] == '/')
            return true;
    return false;
}

// The folder of the cgroup `path` in a mount of its hierarchy that shows it: the cgroup v2 one ("cgroup2") where
// `controller` is empty, else the v1 one whose super options name `controller`. A mount shows its hierarchy from
// the cgroup in its root field down, so the folder is its mount point followed by the path below that cgroup.
// mountinfo line: ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS.
std::optional<std::string> cgroup_folder(std::string_view mountinfo, std::string_view controller, std::string_view path)
{
    if (climbs(path))
        return std::nullopt;
    while (!mountinfo.empty()) {
        std::string_view line = take_until(mountinfo, '\n');
        for (int field = 0; field < 3; ++field)
            take_until(line, ' ');
        const std::string root = unescape_mount_field(take_until(line, ' '));
        const std::string_view mount_point = take_until(line, ' ');
        while (!line.empty() && take_until(line, ' ') != "-") { }
        const std::string_view type = take_until(line, ' ');
        take_until(line, ' ');
        const std::string_view super_options = take_until(line, ' ');
        const bool hierarchy
            = controller.empty() ? type == "cgroup2" : type == "cgroup" && lists(super_options, controller);
        if (!hierarchy || mount_point.empty())
            continue;
        if (auto below = path_below(path, root))
            return unescape_mount_field(mount_point).append(*below);
    }
    return std::nullopt;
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

std::optional<std::size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup, std::string_view proc_self_mountinfo)
{
    std::optional<std::string_view> unified_path;
    while (!proc_self_cgroup.empty()) {
        std::string_view line = take_until(proc_self_cgroup, '\n');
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
        if (lists(controllers, "cpu")) {
            auto folder = cgroup_folder(proc_self_mountinfo, "cpu", path);
            return folder ? limit_of_cfs_files(*folder) : std::nullopt;
        }
        if (id == "0" && controllers.empty())
            unified_path = path;
    }
    if (!unified_path)
        return std::nullopt;
    auto folder = cgroup_folder(proc_self_mountinfo, "", *unified_path);
    if (!folder)
        return std::nullopt;
    auto cpu_max = read_small_file(*folder + "/cpu.max");
    if (!cpu_max)
        return std::nullopt;
    return limit_of_cpu_max(*cpu_max);
}

std::optional<std::size_t> own_cgroup_cpu_limit()
{
    auto cgroups = read_small_file("/proc/self/cgroup");
    if (!cgroups)
        return std::nullopt;
    auto mounts = read_small_file("/proc/self/mountinfo", max_mountinfo_bytes);
    if (!mounts)
        return std::nullopt;
    return cgroup_cpu_limit(*cgroups, *mounts);
}

std::size_t usable_cpu_count()
{
    std::size_t cpus = std::max<std::size_t>(1, affinity_cpu_count());
    if (auto limit = own_cgroup_cpu_limit())
        cpus = std::min(cpus, std::max<std::size_t>(1, *limit));
    return cpus;
}

} // namespace zelvo::core
