#include "core/usable_cpus.h"

#include "support/temp_dir.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

// /proc/self/cgroup and /proc/self/mountinfo as the kernel writes them, the cgroup files below the mounts. The
// test moves /sys/fs/cgroup to a temporary folder: mount points and file paths below it are relative to that.
struct CgroupCase {
    const char* name;
    const char* proc_self_cgroup;
    const char* mountinfo;
    std::map<std::string, std::optional<std::string>> files; // path below /sys/fs/cgroup -> content; none: a folder
    std::optional<std::size_t> limit;
};

// A host on cgroup v2: the whole hierarchy from its root cgroup on /sys/fs/cgroup.
constexpr const char* v2_host_mounts = "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - "
                                       "cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n";
constexpr const char* v2_user_slice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/zelvo.scope\n";

// A container on cgroup v2 with a cgroup namespace of its own (Docker's default there): its cgroup is "/" to it.
constexpr const char* v2_container_mounts = "1410 1401 0:30 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - "
                                            "cgroup2 cgroup rw,nsdelegate,memory_recursiveprot\n";

// A container on cgroup v2 without one (--cgroupns=host): it sees the host's path of its cgroup, and that cgroup
// is mounted as the top of its /sys/fs/cgroup.
constexpr const char* v2_hostns_cgroup = "0::/system.slice/docker-4f1c9e2a.scope\n";
constexpr const char* v2_hostns_mounts
    = "1410 1401 0:30 /system.slice/docker-4f1c9e2a.scope /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - "
      "cgroup2 cgroup rw,nsdelegate,memory_recursiveprot\n";

// A host with systemd's hybrid mounts: v1 controllers under a tmpfs, cpu and cpuacct sharing a hierarchy, v2
// beside them without controllers.
constexpr const char* v1_host_cgroup = "12:memory:/user.slice/user-1000.slice/session-2.scope\n"
                                       "4:cpu,cpuacct:/user.slice\n"
                                       "1:name=systemd:/user.slice/user-1000.slice/session-2.scope\n"
                                       "0::/user.slice/user-1000.slice/session-2.scope\n";
constexpr const char* v1_host_mounts
    = "25 22 0:23 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
      "26 25 0:24 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:10 - cgroup2 cgroup2 rw,nsdelegate\n"
      "27 25 0:25 / /sys/fs/cgroup/systemd rw,nosuid,nodev,noexec,relatime shared:11 - cgroup cgroup "
      "rw,xattr,name=systemd\n"
      "31 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:15 - cgroup cgroup "
      "rw,cpu,cpuacct\n"
      "33 25 0:31 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:17 - cgroup cgroup rw,memory\n";

// A container on cgroup v1 with a cgroup namespace of its own (--cgroupns=private).
constexpr const char* v1_container_cgroup = "12:memory:/\n4:cpu,cpuacct:/\n1:name=systemd:/\n0::/\n";
constexpr const char* v1_container_mounts
    = "1402 1401 0:70 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - tmpfs tmpfs rw,mode=755\n"
      "1403 1402 0:29 / /sys/fs/cgroup/cpu,cpuacct ro,nosuid,nodev,noexec,relatime - cgroup cpu,cpuacct "
      "rw,cpu,cpuacct\n";

// A container on cgroup v1 without one (Docker's default there): host paths in /proc/self/cgroup, each hierarchy
// mounted from the container's cgroup down.
constexpr const char* v1_hostns_cgroup = "12:memory:/docker/4f1c9e2a\n4:cpu,cpuacct:/docker/4f1c9e2a\n"
                                         "1:name=systemd:/docker/4f1c9e2a\n0::/system.slice/containerd.service\n";
constexpr const char* v1_hostns_mounts
    = "1402 1401 0:70 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - tmpfs tmpfs rw,mode=755\n"
      "1403 1402 0:29 /docker/4f1c9e2a /sys/fs/cgroup/cpu,cpuacct ro,nosuid,nodev,noexec,relatime master:15 - "
      "cgroup cpu,cpuacct rw,cpu,cpuacct\n"
      "1404 1402 0:31 /docker/4f1c9e2a /sys/fs/cgroup/memory ro,nosuid,nodev,noexec,relatime master:17 - "
      "cgroup memory rw,memory\n";

std::string moved_to(std::string mountinfo, const std::string& root)
{
    const std::string from = "/sys/fs/cgroup";
    for (auto at = mountinfo.find(from); at != std::string::npos; at = mountinfo.find(from, at + root.size()))
        mountinfo.replace(at, from.size(), root);
    return mountinfo;
}

TEST(UsableCpus, CgroupQuotaFromTheFilesOfTheOwnCgroup)
{
    const CgroupCase cases[] = {
        // cgroup v2.
        { "v2 host, systemd user slice without a quota", v2_user_slice, v2_host_mounts,
            { { "user.slice/user-1000.slice/user@1000.service/app.slice/zelvo.scope/cpu.max", "max 100000\n" } },
            std::nullopt },
        { "v2 host, service with CPUQuota=200%", "0::/system.slice/zelvo.service\n", v2_host_mounts,
            { { "system.slice/zelvo.service/cpu.max", "200000 100000\n" } }, 2 },
        { "v2 host, root cgroup: it has no cpu.max", "0::/\n", v2_host_mounts, {}, std::nullopt },
        { "v2 container with its own cgroup namespace, 1.5 CPUs rounded up", "0::/\n", v2_container_mounts,
            { { "cpu.max", "150000 100000\n" } }, 2 },
        { "v2 container without a cgroup namespace", v2_hostns_cgroup, v2_hostns_mounts,
            { { "cpu.max", "200000 100000\n" } }, 2 },
        { "v2 container without a cgroup namespace, the process in a cgroup below the container's",
            "0::/system.slice/docker-4f1c9e2a.scope/worker\n", v2_hostns_mounts,
            { { "cpu.max", "400000 100000\n" }, { "worker/cpu.max", "100000 100000\n" } }, 1 },
        { "v2 cgroup whose name only begins like the mount's root", "0::/system.slice/docker-4f1c9e2a.scope2\n",
            v2_hostns_mounts, { { "cpu.max", "200000 100000\n" } }, std::nullopt },
        { "v2 process outside its cgroup namespace's root", "0::/../sibling\n", v2_container_mounts,
            { { "cpu.max", "200000 100000\n" } }, std::nullopt },
        { "v2 container without a cgroup namespace, a space in its cgroup's name", "0::/machine.slice/vm 1.scope\n",
            "1410 1401 0:30 /machine.slice/vm\\0401.scope /sys/fs/cgroup rw,relatime - cgroup2 cgroup rw\n",
            { { "cpu.max", "300000 100000\n" } }, 3 },
        { "v2 hierarchy not mounted", "0::/\n", "", { { "cpu.max", "200000 100000\n" } }, std::nullopt },
        { "v2 quota of another cgroup than the process's", "0::/a\n", v2_host_mounts,
            { { "b/cpu.max", "100000 100000\n" } }, std::nullopt },
        { "v2 half a CPU is one", "0::/\n", v2_container_mounts, { { "cpu.max", "50000 100000\n" } }, 1 },
        { "v2 period other than the default", "0::/a\n", v2_host_mounts, { { "a/cpu.max", "1000000 250000\n" } }, 4 },
        { "v2 path with a colon", "0::/a:b\n", v2_host_mounts, { { "a:b/cpu.max", "100000 100000\n" } }, 1 },
        { "v2 cpu.max unreadable (a folder in its place)", "0::/\n", v2_container_mounts, { { "cpu.max", {} } },
            std::nullopt },
        { "v2 malformed: no period", "0::/\n", v2_container_mounts, { { "cpu.max", "200000\n" } }, std::nullopt },
        { "v2 malformed: zero quota", "0::/\n", v2_container_mounts, { { "cpu.max", "0 100000\n" } }, std::nullopt },
        { "v2 malformed: zero period", "0::/\n", v2_container_mounts, { { "cpu.max", "100000 0\n" } }, std::nullopt },
        { "v2 malformed: words", "0::/\n", v2_container_mounts, { { "cpu.max", "lots 100000\n" } }, std::nullopt },
        { "v2 malformed: trailing text", "0::/\n", v2_container_mounts, { { "cpu.max", "100000 100000 7\n" } },
            std::nullopt },
        // cgroup v1.
        { "v1 host without a quota", v1_host_cgroup, v1_host_mounts,
            { { "cpu,cpuacct/user.slice/cpu.cfs_quota_us", "-1\n" },
                { "cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n" } },
            std::nullopt },
        { "v1 host with a quota; v1 wins over the unified line", v1_host_cgroup, v1_host_mounts,
            { { "cpu,cpuacct/user.slice/cpu.cfs_quota_us", "250000\n" },
                { "cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n" },
                { "unified/user.slice/user-1000.slice/session-2.scope/cpu.max", "800000 100000\n" } },
            3 },
        { "v1 container with its own cgroup namespace", v1_container_cgroup, v1_container_mounts,
            { { "cpu,cpuacct/cpu.cfs_quota_us", "200000\n" }, { "cpu,cpuacct/cpu.cfs_period_us", "100000\n" } }, 2 },
        { "v1 container without a cgroup namespace", v1_hostns_cgroup, v1_hostns_mounts,
            { { "cpu,cpuacct/cpu.cfs_quota_us", "200000\n" }, { "cpu,cpuacct/cpu.cfs_period_us", "100000\n" } }, 2 },
        { "v1 cpu hierarchy not mounted: the unified line does not stand in", v1_hostns_cgroup,
            "1402 1401 0:70 / /sys/fs/cgroup ro,relatime - tmpfs tmpfs rw,mode=755\n"
            "1405 1402 0:30 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
            { { "unified/system.slice/containerd.service/cpu.max", "200000 100000\n" } }, std::nullopt },
        { "v1 quota without its period file", v1_hostns_cgroup, v1_hostns_mounts,
            { { "cpu,cpuacct/cpu.cfs_quota_us", "200000\n" } }, std::nullopt },
        { "v1 malformed quota", v1_host_cgroup, v1_host_mounts,
            { { "cpu,cpuacct/user.slice/cpu.cfs_quota_us", "2e5\n" },
                { "cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n" } },
            std::nullopt },
        // Neither.
        { "no cgroup text", "", v2_host_mounts, {}, std::nullopt },
        { "lines that are no cgroup line", "garbage\n1:cpu\n0::relative\n", v2_host_mounts,
            { { "cpu.max", "100000 100000\n" } }, std::nullopt },
        { "mountinfo lines cut short", "0::/\n", "35 24 0:30 / /sys/fs/cgroup\n- cgroup2\n35 24 0:30 /\n",
            { { "cpu.max", "100000 100000\n" } }, std::nullopt },
    };
    for (const auto& c : cases) {
        zelvo::test::TempDir root;
        for (const auto& [path, content] : c.files)
            if (content)
                zelvo::test::write_test_file(root / path, *content);
            else
                std::filesystem::create_directories(root / path);
        EXPECT_EQ(cgroup_cpu_limit(c.proc_self_cgroup, moved_to(c.mountinfo, root.path().string())), c.limit) << c.name;
    }
}

} // namespace
} // namespace zelvo::core
