#pragma once
// What /proc shows of processes, for tests that check a child's whole group really ended.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace zelvo::test {

struct ProcStat {
    char state { '?' };
    pid_t group { -1 };
    pid_t parent { -1 };
    std::string name; // the command name (comm): the program's file name, cut to 15 bytes
};

// The state and process group of a process as /proc shows them; none once it is gone.
std::optional<ProcStat> proc_stat(pid_t pid);

// The processes of a group that are still alive (zombies left to a parent that does not reap them count as dead:
// they run nothing and hold nothing open).
std::vector<pid_t> live_members(pid_t group);

// The live processes whose parent is `parent` and whose command name is `name`.
std::vector<pid_t> live_children(pid_t parent, std::string_view name);

// Waits, on the real condition, until no process of the group is left; SIGKILL takes effect asynchronously. The
// bound (30 s) only keeps a broken kill from hanging the test program.
bool group_ends(pid_t group);

// Waits until the process is gone from /proc (reaped), with the same bound.
bool process_reaped(pid_t pid);

// The peak resident set of this process, or of the process `pid`, in KiB (VmHWM), or -1.
long peak_resident_kib(pid_t pid = 0);

} // namespace zelvo::test
