#pragma once
// How many CPUs this process can keep busy at once, for sizing its thread pools: the CPUs its affinity mask lets it
// run on (taskset, a container's cpuset), fewer where its cgroup's CPU quota grants less time than that (a
// container or service with a CPU limit). std::thread::hardware_concurrency counts the machine's CPUs instead; a
// pool sized by it on a process pinned to two of eight CPUs keeps six threads that only wait and wake each other.

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelvo::core {

// The CPUs of the calling thread's affinity mask (a new thread or child process inherits its creator's), capped
// by own_cgroup_cpu_limit; at least 1. Reads three small files (four where a cgroup v1 quota is set) and makes one
// system call: cheap enough for the start path. Any thread.
std::size_t usable_cpu_count();

// cgroup_cpu_limit of this process: over /proc/self/cgroup and /proc/self/mountinfo. Any thread.
std::optional<std::size_t> own_cgroup_cpu_limit();

// The whole CPUs' worth of time that the CPU quota of a cgroup grants, rounded up (a quota of 1.5 CPUs is 2), or
// nothing where it sets none. `proc_self_cgroup` is the text of /proc/<pid>/cgroup, one "ID:CONTROLLERS:PATH" line
// per hierarchy; `proc_self_mountinfo` that of /proc/<pid>/mountinfo, which says where each hierarchy is mounted
// and from which of its cgroups down: a container without a cgroup namespace sees its own cgroup (say
// "/docker/ID") as the root of its /sys/fs/cgroup, so that cgroup's files are in the mount's top folder. A cgroup
// v1 "cpu" hierarchy is read where there is one (cpu.cfs_quota_us and cpu.cfs_period_us), else the cgroup v2 one
// ("0::PATH": cpu.max). Only the process's own cgroup counts, not those above it; where no mount shows it, or its
// file is missing, unreadable or malformed, there is no quota.
std::optional<std::size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup, std::string_view proc_self_mountinfo);

} // namespace zelvo::core
