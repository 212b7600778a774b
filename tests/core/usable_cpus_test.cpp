#include "core/usable_cpus.h"

#include "support/temp_dir.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

// The cgroup files as the kernel writes them, laid out below a folder that stands in for /sys/fs/cgroup.
struct CgroupCase {
    const char* name;
    const char* proc_self_cgroup;
    std::map<std::string, std::string> files; // path below the cgroup root -> content
    std::optional<std::size_t> limit;
};

// This machine's kind of layout: systemd's hybrid mounts, every v1 controller a hierarchy of its own.
constexpr const char* hybrid_root = "9:name=systemd:/\n8:pids:/\n7:blkio:/\n6:freezer:/\n5:devices:/\n"
                                    "4:memory:/process_api/02cc7f5fed947af9033b1889eb6a68d8\n3:cpuset:/\n"
                                    "2:cpuacct:/\n1:cpu:/\n0::/\n";
// A Docker container on cgroup v1 without a cgroup namespace: cpu and cpuacct mounted together.
constexpr const char* docker_v1 = "12:devices:/docker/4f1c9e2a\n11:cpu,cpuacct:/docker/4f1c9e2a\n"
                                  "10:memory:/docker/4f1c9e2a\n1:name=systemd:/docker/4f1c9e2a\n0::/system.slice/x\n";

TEST(UsableCpus, CgroupQuotaFromTheFilesOfTheOwnCgroup)
{
    const CgroupCase cases[] = {
        { "v2 root cgroup: it has no cpu.max", "0::/\n", {}, std::nullopt },
        { "v2 service without a quota", "0::/user.slice/user-1000.slice/session-3.scope\n",
            { { "user.slice/user-1000.slice/session-3.scope/cpu.max", "max 100000\n" } }, std::nullopt },
        { "v2 service with CPUQuota=200%", "0::/system.slice/zelvo.service\n",
            { { "system.slice/zelvo.service/cpu.max", "200000 100000\n" } }, 2 },
        { "v2 container (cgroup namespace) of 1.5 CPUs, rounded up", "0::/\n", { { "cpu.max", "150000 100000\n" } },
            2 },
        { "v2 half a CPU is one", "0::/\n", { { "cpu.max", "50000 100000\n" } }, 1 },
        { "v2 period other than the default", "0::/a\n", { { "a/cpu.max", "1000000 250000\n" } }, 4 },
        { "v2 path with a colon", "0::/a:b\n", { { "a:b/cpu.max", "100000 100000\n" } }, 1 },
        { "v2 quota of another cgroup than the process's", "0::/a\n", { { "b/cpu.max", "100000 100000\n" } },
            std::nullopt },
        { "v2 malformed: no period", "0::/\n", { { "cpu.max", "200000\n" } }, std::nullopt },
        { "v2 malformed: zero quota", "0::/\n", { { "cpu.max", "0 100000\n" } }, std::nullopt },
        { "v2 malformed: zero period", "0::/\n", { { "cpu.max", "100000 0\n" } }, std::nullopt },
        { "v2 malformed: words", "0::/\n", { { "cpu.max", "lots 100000\n" } }, std::nullopt },
        { "v2 malformed: trailing text", "0::/\n", { { "cpu.max", "100000 100000 7\n" } }, std::nullopt },
        { "v1 hybrid without a quota", hybrid_root,
            { { "cpu/cpu.cfs_quota_us", "-1\n" }, { "cpu/cpu.cfs_period_us", "100000\n" } }, std::nullopt },
        { "v1 hybrid with a quota", hybrid_root,
            { { "cpu/cpu.cfs_quota_us", "250000\n" }, { "cpu/cpu.cfs_period_us", "100000\n" } }, 3 },
        { "v1 cpu,cpuacct of a container; v1 wins over the unified line", docker_v1,
            { { "cpu,cpuacct/docker/4f1c9e2a/cpu.cfs_quota_us", "200000\n" },
                { "cpu,cpuacct/docker/4f1c9e2a/cpu.cfs_period_us", "100000\n" },
                { "system.slice/x/cpu.max", "800000 100000\n" } },
            2 },
        { "v1 quota without its period file", docker_v1,
            { { "cpu,cpuacct/docker/4f1c9e2a/cpu.cfs_quota_us", "200000\n" } }, std::nullopt },
        { "v1 files missing (mounted elsewhere)", docker_v1, {}, std::nullopt },
        { "v1 malformed quota", hybrid_root,
            { { "cpu/cpu.cfs_quota_us", "2e5\n" }, { "cpu/cpu.cfs_period_us", "100000\n" } }, std::nullopt },
        { "no cgroup text", "", {}, std::nullopt },
        { "lines that are no cgroup line", "garbage\n1:cpu\n0::relative\n", {}, std::nullopt },
    };
    for (const auto& c : cases) {
        zelvo::test::TempDir root;
        for (const auto& [path, content] : c.files)
            zelvo::test::write_test_file(root / path, content);
        EXPECT_EQ(cgroup_cpu_limit(c.proc_self_cgroup, root.path().string()), c.limit) << c.name;
    }
}

TEST(UsableCpus, AQuotaFileThatCannotBeReadIsNoQuota)
{
    zelvo::test::TempDir root;
    // A folder where the file should be: opening it for reading fails as an unreadable file does.
    std::filesystem::create_directories(root / "cpu.max");
    EXPECT_EQ(cgroup_cpu_limit("0::/\n", root.path().string()), std::nullopt);
}

} // namespace
} // namespace zelvo::core
