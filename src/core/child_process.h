#pragma once
// Child processes for tools and tool servers.
//
// A child is started from a program path and an argument vector: nothing here builds or parses a shell command
// line, so no argument can change what runs. (A caller that means to run a shell command starts /bin/bash with
// "-c" and the command as one argument.) The program path is used as given; finding a program on PATH is the
// caller's business (tools/command_path).
//
// Every child
// - leads a process group of its own, so that the child and whatever it starts (unless one of them moves to
//   another group or session: such a process escapes) can be killed together;
// - gets SIGKILL when this process dies (PR_SET_PDEATHSIG; it is set on a task-pool thread, which lives as long
//   as the process, because the kernel ties it to the creating thread). Its own children do not: they die only
//   through the group kill;
// - starts with every signal at its default action and none blocked, and inherits no descriptor of ours but
//   the three standard ones;
// - is watched through a pidfd, so its exit is seen on the run time without a thread per child and without
//   touching SIGCHLD.
//
// Ownership: a ChildProcess owns the child. Dropping it kills the whole group with SIGKILL and reaps the child
// (on the run time when it has not died yet), so a child never outlives its owner and never stays a zombie.
// The leader is reaped only then: until the drop its process id stays taken, so the group kill can never reach
// an unrelated process that got the number again.
//
// Threads: spawn may be awaited from any task; the other calls may come from any thread, but one object (and one
// pipe end) is used by one task at a time, like any Asio object.

#include "core/result.h"
#include "core/runtime.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>

namespace zelvo::core {

// One variable of a child's environment.
struct EnvVar {
    std::string name;
    std::string value;
    bool operator==(const EnvVar&) const = default;
};

// The child gets this process's environment as it is when the child starts. Asked for explicitly: the default
// of ChildSpec::environment is an empty environment, so that nothing of ours reaches a child by accident.
struct InheritEnvironment { };

// Exactly these variables, in this order (a later entry of the same name wins), and nothing else.
using ChildEnvironment = std::variant<std::vector<EnvVar>, InheritEnvironment>;

enum class ChildStdio {
    Null, // the null device
    Pipe, // a pipe whose other end this side takes from the ChildProcess
};

struct ChildSpec {
    // An absolute path of the program; it is executed as is, never searched for.
    std::filesystem::path program {};
    // The arguments after argv[0] (which is the program path), each passed as one argument, unchanged.
    std::vector<std::string> args {};
    // The child's working directory; none: this process's.
    std::optional<std::filesystem::path> workdir {};
    ChildEnvironment environment {};
    ChildStdio stdin_mode { ChildStdio::Null };
    ChildStdio stdout_mode { ChildStdio::Pipe };
    ChildStdio stderr_mode { ChildStdio::Pipe };
    // The capacity asked of each pipe (F_SETPIPE_SZ), so that a large message passes in one write and one read
    // instead of a wake-up per default 64 KiB; 0: the kernel's default. A refusal (the per-user limit on pipe
    // buffers reached) leaves that pipe at its default size. Memory is taken only while bytes are in the pipe, but
    // the capacity counts against the user's pipe limit (pipe-user-pages-soft) for the pipe's life: keep it modest.
    std::size_t pipe_capacity { 0 };
};

// How a child ended.
struct ExitStatus {
    enum class How { Exited, Signalled };
    How how { How::Exited };
    int value { 0 }; // the exit code, or the number of the signal that ended it

    // The code a shell reports: the exit code, or 128 + the signal number.
    int shell_code() const { return how == How::Exited ? value : 128 + value; }
    bool operator==(const ExitStatus&) const = default;
};

// The start of an output stream: the first bytes up to a limit, and how many bytes the stream had in all.
struct CapturedOutput {
    std::string bytes;
    std::uint64_t total { 0 };

    bool cut() const { return total > bytes.size(); }
};

namespace detail {
struct ChildPipe;
struct ChildState;
} // namespace detail

// The write end of a child's standard input.
class ChildInput {
public:
    ChildInput(ChildInput&&) noexcept;
    ChildInput& operator=(ChildInput&&) noexcept;
    ~ChildInput(); // closes the pipe: the child reads the end of its input

    // Writes all of `bytes` (which must stay alive until the call ends), waiting while the pipe is full. A child
    // that closed its input gives the error "Broken pipe"; this process never gets SIGPIPE from it.
    Task<Result<void>> write_all(std::string_view bytes);

    // Closes the pipe now (the child reads the end of its input). Later writes fail.
    void close();

private:
    friend class ChildProcess;
    explicit ChildInput(std::unique_ptr<detail::ChildPipe> pipe);
    std::unique_ptr<detail::ChildPipe> m_pipe;
};

// The read end of a child's standard output or standard error.
class ChildOutput {
public:
    ChildOutput(ChildOutput&&) noexcept;
    ChildOutput& operator=(ChildOutput&&) noexcept;
    ~ChildOutput();

    // Reads what is there (waiting until something is): the number of bytes, 0 at the end of the stream.
    Task<Result<std::size_t>> read_some(std::span<char> buffer);

    // Reads to the end of the stream, keeping its first `keep` bytes and counting the rest, so memory stays
    // bounded whatever the child writes. The end comes only when every process holding the write end (the
    // child's own children too) has closed it or died.
    Task<Result<CapturedOutput>> drain(std::size_t keep);

private:
    friend class ChildProcess;
    explicit ChildOutput(std::unique_ptr<detail::ChildPipe> pipe);
    std::unique_ptr<detail::ChildPipe> m_pipe;
};

class ChildProcess {
public:
    // Starts the child. Fails, with nothing left running, on an argument, variable name or path that cannot be
    // passed (a NUL byte, a name with '=', a relative program path), with the operating system's text when the
    // program cannot be executed (e.g. "No such file or directory", "Permission denied"), and with
    // "cannot enter the working directory: " + that text for a working directory that cannot be entered.
    static Task<Result<ChildProcess>> spawn(ChildSpec spec);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept; // the process held before is dropped as by the destructor
    ~ChildProcess();

    pid_t pid() const;

    // The parent ends of the pipes the ChildSpec asked for; each can be taken once (later: none).
    std::optional<ChildInput> take_stdin();
    std::optional<ChildOutput> take_stdout();
    std::optional<ChildOutput> take_stderr();

    // Waits until the child has ended. Cancelling the wait (with_timeout) leaves the child running. Once it has
    // ended, every call answers at once with the same status.
    Task<Result<ExitStatus>> wait();

    // Sends SIGKILL to every process of the child's group. A group with no process left is not an error; the
    // error is the operating system's text when no process of it could be signalled (e.g. a set-user-id one).
    Result<void> kill_group();

private:
    explicit ChildProcess(std::unique_ptr<detail::ChildState> state);
    void release() noexcept;
    std::unique_ptr<detail::ChildState> m_state;
};

struct ChildRunLimits {
    // Counted from the start; when it passes, the child's whole group is killed.
    std::chrono::milliseconds timeout { 30'000 };
    // How much of each output is kept (the rest is read and counted, not held).
    std::size_t keep_stdout { 0 };
    std::size_t keep_stderr { 0 };
};

struct ChildRun {
    ExitStatus status;
    CapturedOutput stdout_output;
    CapturedOutput stderr_output;
};

// Waits for all three of the child's exit and the end of both outputs (taken from it before), reading the outputs as
// they come and keeping up to `keep_stdout` and `keep_stderr` bytes of them. Kills nothing: a caller that gives up
// (a time-out, a read error) decides what becomes of the child.
Task<Result<ChildRun>> collect_child_run(
    ChildProcess& child, ChildOutput& out, ChildOutput& err, std::size_t keep_stdout, std::size_t keep_stderr);

// Starts the child with both outputs as pipes (the ChildSpec's output modes are overridden) and waits for all three
// of its exit and the end of both outputs, reading them as they come. The child's group is killed when the run
// ends in any way but a complete one (time-out, read error, the awaiting task dropped), so no process of it
// survives unless it left the group.
// Errors: those of spawn; on time-out an error of kind Timeout with the text "timed out after <n>ms"; a read
// error with its text. When the group could not be killed after a time-out or read error, the text goes on
// with "; failed to stop process tree: " and the reason.
Task<Result<ChildRun>> run_child(ChildSpec spec, ChildRunLimits limits);

} // namespace zelvo::core
