#pragma once
// How many CPUs this process can keep busy at once, for sizing its thread pools: the CPUs its affinity mask lets it
// run on (taskset, a container's cpuset), fewer where its cgroup's CPU quota grants less time than that (a
// container or service with a CPU limit). std::thread::hardware_concurrency counts the machine's CPUs instead; a
// pool sized by it on a process pinned to two of eight CPUs keeps six threads that only wait and wake each other.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::core {

// The CPUs of the calling thread's affinity mask (a new thread or child process inherits its creator's), capped
// by the quota of the process's own cgroup (cgroup_cpu_limit over /proc/self/cgroup and /sys/fs/cgroup); at least
// 1. Reads two small files (three where a cgroup v1 quota is set) and makes one system call: cheap enough for the
// start path. Any thread.
std::size_t usable_cpu_count();

// The whole CPUs' worth of time that the CPU quota of a cgroup grants, rounded up (a quota of 1.5 CPUs is 2), or
// nothing where it sets none. `proc_self_cgroup` is the text of /proc/<pid>/cgroup, one "ID:CONTROLLERS:PATH" line
// per hierarchy; `cgroup_root` is where the cgroup file systems are mounted (/sys/fs/cgroup). A cgroup v1 "cpu"
// hierarchy is read where there is one (<root>/<controllers><path>/cpu.cfs_quota_us and cpu.cfs_period_us, as
// systemd names the mounts), else the cgroup v2 one ("0::PATH": <root><path>/cpu.max). Only the process's own
// cgroup counts, not those above it. A missing, unreadable or malformed file means no quota.
std::optional<std::size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup, const std::string& cgroup_root);

} // namespace zelvo::core
