#include "core/child_process.h"

#include "core/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelvo::core {

namespace asio = boost::asio;
using asio::posix::descriptor_base;
using asio::posix::stream_descriptor;

namespace detail {

struct ChildPipe {
    explicit ChildPipe(int fd)
        : descriptor(task_executor(), fd)
    {
    }
    stream_descriptor descriptor;
};

struct ChildState {
    pid_t pid { -1 };
    stream_descriptor pidfd { task_executor() };
    std::optional<ExitStatus> status;
    std::unique_ptr<ChildPipe> stdin_pipe;
    std::unique_ptr<ChildPipe> stdout_pipe;
    std::unique_ptr<ChildPipe> stderr_pipe;
};

} // namespace detail

namespace {

using Fd = core::UniqueFd;

// The descriptor moved to a number of at least 3, so that putting it in place of a standard descriptor in the
// child never meets itself (dup2 onto the same number would keep its close-on-exec flag).
Result<Fd> above_standard(Fd fd)
{
    if (fd.get() >= 3)
        return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return fail(Error::from_errno(errno));
    return Fd(moved);
}

struct PipeEnds {
    Fd parent;
    Fd child;
};

// A pipe whose ends are both close-on-exec; this side's end is non-blocking, the child's stays blocking. Its
// capacity is asked for when `capacity` is not 0 (see ChildSpec::pipe_capacity).
Result<PipeEnds> make_pipe(bool child_reads, std::size_t capacity)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(Error::from_errno(errno));
    if (capacity > 0)
        (void)::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    PipeEnds ends;
    ends.parent = child_reads ? std::move(write_end) : std::move(read_end);
    ends.child = TRY(above_standard(child_reads ? std::move(read_end) : std::move(write_end)));
    int flags = ::fcntl(ends.parent.get(), F_GETFL);
    if (flags < 0 || ::fcntl(ends.parent.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(Error::from_errno(errno));
    return ends;
}

bool holds_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// Everything the child needs, laid out before it starts: the child allocates nothing.
struct Prepared {
    std::string program;
    std::vector<std::string> args;
    std::vector<char*> argv;
    std::vector<std::string> env;
    std::vector<char*> envp;
    std::optional<std::string> workdir;
};

Result<std::vector<std::string>> environment_entries(const ChildEnvironment& environment)
{
    std::vector<std::string> entries;
    if (std::holds_alternative<InheritEnvironment>(environment)) {
        for (char** entry = environ; entry && *entry; ++entry)
            entries.emplace_back(*entry);
        return entries;
    }
    const auto& variables = std::get<std::vector<EnvVar>>(environment);
    std::vector<std::string_view> names;
    for (const auto& variable : variables) {
        if (variable.name.empty() || variable.name.find('=') != std::string::npos || holds_nul(variable.name))
            return fail("an environment variable name is empty or holds '=' or a NUL byte");
        if (holds_nul(variable.value))
            return fail("the value of the environment variable " + variable.name + " holds a NUL byte");
        std::string entry = variable.name + "=" + variable.value;
        auto same = std::find(names.begin(), names.end(), variable.name);
        if (same != names.end()) {
            entries[static_cast<std::size_t>(same - names.begin())] = std::move(entry);
        } else {
            names.push_back(variable.name);
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

Result<Prepared> prepare(const ChildSpec& spec)
{
    Prepared prepared;
    prepared.program = spec.program.native();
    if (!spec.program.is_absolute())
        return fail("the program path is not absolute: " + prepared.program);
    if (holds_nul(prepared.program))
        return fail("the program path holds a NUL byte");
    for (const auto& arg : spec.args) {
        if (holds_nul(arg))
            return fail("an argument holds a NUL byte");
    }
    if (spec.workdir) {
        if (holds_nul(spec.workdir->native()) || spec.workdir->empty())
            return fail("the working directory is empty or holds a NUL byte");
        prepared.workdir = spec.workdir->native();
    }
    prepared.env = TRY(environment_entries(spec.environment));

    prepared.args.reserve(spec.args.size() + 1);
    prepared.args.push_back(prepared.program);
    prepared.args.insert(prepared.args.end(), spec.args.begin(), spec.args.end());
    for (auto& arg : prepared.args)
        prepared.argv.push_back(arg.data());
    prepared.argv.push_back(nullptr);
    for (auto& entry : prepared.env)
        prepared.envp.push_back(entry.data());
    prepared.envp.push_back(nullptr);
    return prepared;
}

// Shared between the starting thread and the child, which runs in the same memory until it executes the
// program (CLONE_VM | CLONE_VFORK): the child reads the plan and, when a step fails, leaves the step and its
// errno here before it exits.
struct ChildStart {
    const Prepared* prepared;
    pid_t parent;
    int stdio[3];
    int error { 0 };
    const char* step { nullptr };
};

constexpr std::size_t kChildStackSize = 256 * 1024;

// The child, between clone and exec. It shares the parent's memory and runs on a stack of its own, so it calls
// only plain system call wrappers: no allocation, no lock, no exception, no sanitizer bookkeeping. Every signal
// is blocked on entry (the parent blocked them around clone), so no handler of the parent can run here; the
// handlers are put back to their defaults before the mask is cleared.
[[gnu::no_sanitize("address", "undefined")]] int child_main(void* argument) noexcept
{
    auto* start = static_cast<ChildStart*>(argument);
    auto give_up = [start](const char* step) {
        start->error = errno;
        start->step = step;
        ::_exit(127);
    };

    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &default_action, nullptr); // refused for the C library's own signals: harmless
    }
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        give_up("sigprocmask");

    if (::setpgid(0, 0) != 0)
        give_up("setpgid");
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        give_up("prctl");
    if (::getppid() != start->parent)
        ::_exit(127); // the parent died before the death signal was armed

    for (int target = 0; target < 3; ++target) {
        if (::dup2(start->stdio[target], target) < 0)
            give_up("dup2");
    }
    // Descriptors a library opened without close-on-exec must not reach the child either.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    const Prepared& prepared = *start->prepared;
    if (prepared.workdir && ::chdir(prepared.workdir->c_str()) != 0)
        give_up("chdir");
    ::execve(prepared.program.c_str(), prepared.argv.data(), prepared.envp.data());
    give_up("execve");
    return 127;
}

struct Started {
    pid_t pid;
    Fd pidfd;
};

// Waits for a child known to be gone or going (it is being killed, or it failed before exec), and reaps it.
void reap_blocking(int pidfd)
{
    siginfo_t info {};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) { }
}

// Starts the child on the calling thread, which must be a task-pool thread (see the header on
// PR_SET_PDEATHSIG). Blocks only until the child has executed the program or failed.
Result<Started> clone_child(const Prepared& prepared, const std::array<int, 3>& stdio)
{
    ChildStart start { .prepared = &prepared, .parent = ::getpid(), .stdio = { stdio[0], stdio[1], stdio[2] } };
    void* stack
        = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return fail(Error::from_errno(errno));

    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int saved_errno = errno;
    int pidfd = -1;
    pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStackSize,
        CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start, &pidfd);
    const int clone_errno = errno;
    errno = saved_errno; // the child ran on this thread's errno
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, kChildStackSize);

    if (pid < 0)
        return fail(Error::from_errno(clone_errno));
    Fd owned_pidfd(pidfd);
    if (start.step != nullptr) {
        reap_blocking(owned_pidfd.get());
        Error error = Error::from_errno(start.error);
        if (std::string_view(start.step) == "chdir")
            return fail(error.with_context("cannot enter the working directory"));
        if (std::string_view(start.step) != "execve")
            return fail(error.with_context(std::string("cannot prepare the child (") + start.step + ")"));
        return fail(error);
    }
    return Started { pid, std::move(owned_pidfd) };
}

// Runs `function` on a task-pool thread and resumes the awaiting task with its result. Not cancellable.
template <class F> auto on_task_pool(F function) -> Task<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [](auto handler, F work) {
            asio::post(task_executor(), [handler = std::move(handler), work = std::move(work)]() mutable {
                R result = work();
                detail::post_completion(std::move(handler), std::move(result));
            });
        },
        asio::use_awaitable, std::move(function));
}

// Waits until the descriptor is ready for `what` as poll(2) sees it (end of stream and errors count as ready).
// Asio's reactor is edge-triggered and its async_wait ignores readiness that was signalled before the wait was
// queued, so a child that exited (or a pipe that drained) just before would never wake the wait. So the wait is
// queued first and the descriptor polled once right after; when it is ready already, the queued wait is
// cancelled and the answer is "ready" all the same.
Task<Result<void>> wait_ready(stream_descriptor& descriptor, descriptor_base::wait_type what)
{
    bool ready_at_once = false;
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto [error] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&descriptor, &ready_at_once, what](auto handler) {
            descriptor.async_wait(what, std::move(handler));
            pollfd probe { descriptor.native_handle(),
                static_cast<short>(what == descriptor_base::wait_write ? POLLOUT : POLLIN), 0 };
            if (::poll(&probe, 1, 0) > 0) {
                ready_at_once = true;
                descriptor.cancel();
            }
        },
        token);
    if (ready_at_once || !error)
        co_return Result<void> {};
    if (error == asio::error::operation_aborted)
        co_return fail(Error(ErrorKind::Cancelled, ""));
    co_return fail(Error::from_error_code(error));
}

// The child's status once it has ended, without reaping it; none while it runs.
Result<std::optional<ExitStatus>> peek_status(int pidfd)
{
    siginfo_t info {};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR)
            return fail(Error::from_errno(errno));
    }
    if (info.si_pid == 0)
        return std::optional<ExitStatus> {};
    if (info.si_code == CLD_EXITED)
        return std::optional<ExitStatus>(ExitStatus { ExitStatus::How::Exited, info.si_status });
    return std::optional<ExitStatus>(ExitStatus { ExitStatus::How::Signalled, info.si_status });
}

// Reaps a killed child that had not died yet when its owner let go of it. Owns the pidfd, nothing else.
Task<void> reap_when_gone(std::unique_ptr<stream_descriptor> pidfd)
{
    for (;;) {
        siginfo_t info {};
        int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd->native_handle()), &info, WEXITED | WNOHANG);
        if (rc != 0 && errno == EINTR)
            continue;
        if (rc != 0 || info.si_pid != 0)
            co_return; // reaped (or nothing left to reap)
        auto ready = co_await wait_ready(*pidfd, descriptor_base::wait_read);
        if (!ready)
            co_return;
    }
}

// write(2) that cannot raise SIGPIPE: a closed reader shows as EPIPE instead of ending the process. On a task
// thread SIGPIPE is blocked already, so the write is one system call, and a signal it raised (only with EPIPE) is
// taken off the thread again. Elsewhere the signal is blocked on this thread for the call, and one the call
// raised is taken off the thread before the mask is restored.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size)
{
    sigset_t pipe_signal;
    const timespec no_wait {};
    if (detail::sigpipe_blocked_here()) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EPIPE) {
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            sigtimedwait(&pipe_signal, nullptr, &no_wait);
            errno = EPIPE;
        }
        return written;
    }
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t written = ::write(fd, data, size);
    const int write_errno = errno;
    if (!was_pending) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1)
            sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = write_errno;
    return written;
}

Error closed_pipe()
{
    return Error(ErrorKind::Closed, "the pipe is closed");
}

} // namespace

// ChildInput

ChildInput::ChildInput(std::unique_ptr<detail::ChildPipe> pipe)
    : m_pipe(std::move(pipe))
{
}
ChildInput::ChildInput(ChildInput&&) noexcept = default;
ChildInput& ChildInput::operator=(ChildInput&&) noexcept = default;
ChildInput::~ChildInput() = default;

void ChildInput::close()
{
    m_pipe.reset();
}

Task<Result<void>> ChildInput::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (!m_pipe)
            co_return fail(closed_pipe());
        ssize_t written = write_without_sigpipe(m_pipe->descriptor.native_handle(), bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            co_return fail(Error::from_errno(errno));
        auto ready = co_await wait_ready(m_pipe->descriptor, descriptor_base::wait_write);
        CO_TRY(ready);
    }
    co_return Result<void> {};
}

// ChildOutput

ChildOutput::ChildOutput(std::unique_ptr<detail::ChildPipe> pipe)
    : m_pipe(std::move(pipe))
{
}
ChildOutput::ChildOutput(ChildOutput&&) noexcept = default;
ChildOutput& ChildOutput::operator=(ChildOutput&&) noexcept = default;
ChildOutput::~ChildOutput() = default;

Task<Result<std::size_t>> ChildOutput::read_some(std::span<char> buffer)
{
    if (!m_pipe)
        co_return fail(closed_pipe());
    auto [error, count] = co_await m_pipe->descriptor.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof)
        co_return std::size_t { 0 };
    if (error == asio::error::operation_aborted)
        co_return fail(Error(ErrorKind::Cancelled, ""));
    if (error)
        co_return fail(Error::from_error_code(error));
    co_return count;
}

Task<Result<CapturedOutput>> ChildOutput::drain(std::size_t keep)
{
    CapturedOutput captured;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto read = co_await read_some(buffer);
        const std::size_t count = CO_TRY(read);
        if (count == 0)
            co_return captured;
        captured.total += count;
        if (captured.bytes.size() < keep)
            captured.bytes.append(buffer.data(), std::min(count, keep - captured.bytes.size()));
    }
}

// ChildProcess

ChildProcess::ChildProcess(std::unique_ptr<detail::ChildState> state)
    : m_state(std::move(state))
{
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_state(std::move(other.m_state))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    release();
}

void ChildProcess::release() noexcept
{
    if (!m_state)
        return;
    auto state = std::move(m_state);
    state->stdin_pipe.reset();
    state->stdout_pipe.reset();
    state->stderr_pipe.reset();
    // The leader is not reaped yet, so its number still names this group alone.
    ::kill(-state->pid, SIGKILL);
    siginfo_t info {};
    int rc;
    do {
        rc = ::waitid(P_PIDFD, static_cast<id_t>(state->pidfd.native_handle()), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) {
        // Still dying: reap it on the run time rather than block this thread.
        core::spawn(reap_when_gone(std::make_unique<stream_descriptor>(std::move(state->pidfd))));
    }
}

pid_t ChildProcess::pid() const
{
    return m_state ? m_state->pid : -1;
}

std::optional<ChildInput> ChildProcess::take_stdin()
{
    if (!m_state || !m_state->stdin_pipe)
        return std::nullopt;
    return ChildInput(std::move(m_state->stdin_pipe));
}

std::optional<ChildOutput> ChildProcess::take_stdout()
{
    if (!m_state || !m_state->stdout_pipe)
        return std::nullopt;
    return ChildOutput(std::move(m_state->stdout_pipe));
}

std::optional<ChildOutput> ChildProcess::take_stderr()
{
    if (!m_state || !m_state->stderr_pipe)
        return std::nullopt;
    return ChildOutput(std::move(m_state->stderr_pipe));
}

Result<void> ChildProcess::kill_group()
{
    if (!m_state)
        return fail(Error(ErrorKind::Internal, "the child process was moved away"));
    if (::kill(-m_state->pid, SIGKILL) != 0 && errno != ESRCH)
        return fail(Error::from_errno(errno));
    return {};
}

Task<Result<ExitStatus>> ChildProcess::wait()
{
    if (!m_state)
        co_return fail(Error(ErrorKind::Internal, "the child process was moved away"));
    detail::ChildState& state = *m_state;
    for (;;) {
        if (state.status)
            co_return *state.status;
        auto peeked = peek_status(state.pidfd.native_handle());
        state.status = CO_TRY(peeked);
        if (state.status)
            continue;
        auto ready = co_await wait_ready(state.pidfd, descriptor_base::wait_read);
        CO_TRY(ready);
    }
}

Task<Result<ChildProcess>> ChildProcess::spawn(ChildSpec spec)
{
    auto prepared_result = prepare(spec);
    Prepared prepared = CO_TRY(prepared_result);

    auto null_device = []() -> Result<Fd> {
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return fail(Error::from_errno(errno));
        return above_standard(Fd(fd));
    }();
    Fd null_fd = CO_TRY(null_device);

    std::array<Fd, 3> parent_ends;
    std::array<Fd, 3> child_ends;
    const std::array<ChildStdio, 3> modes { spec.stdin_mode, spec.stdout_mode, spec.stderr_mode };
    std::array<int, 3> stdio {};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == ChildStdio::Pipe) {
            auto made = make_pipe(i == 0, spec.pipe_capacity);
            PipeEnds ends = CO_TRY(made);
            parent_ends[i] = std::move(ends.parent);
            child_ends[i] = std::move(ends.child);
            stdio[i] = child_ends[i].get();
        } else {
            stdio[i] = null_fd.get();
        }
    }

    auto started_result = co_await on_task_pool([&prepared, &stdio] { return clone_child(prepared, stdio); });
    Started started = CO_TRY(started_result);
    for (auto& end : child_ends)
        end.reset();

    auto state = std::make_unique<detail::ChildState>();
    state->pid = started.pid;
    state->pidfd.assign(started.pidfd.release());
    if (parent_ends[0].get() >= 0)
        state->stdin_pipe = std::make_unique<detail::ChildPipe>(parent_ends[0].release());
    if (parent_ends[1].get() >= 0)
        state->stdout_pipe = std::make_unique<detail::ChildPipe>(parent_ends[1].release());
    if (parent_ends[2].get() >= 0)
        state->stderr_pipe = std::make_unique<detail::ChildPipe>(parent_ends[2].release());
    co_return ChildProcess(std::move(state));
}

// run_child

Task<Result<ChildRun>> collect_child_run(
    ChildProcess& child, ChildOutput& out, ChildOutput& err, std::size_t keep_stdout, std::size_t keep_stderr)
{
    using namespace asio::experimental::awaitable_operators;
    auto [status, stdout_output, stderr_output]
        = co_await (child.wait() && out.drain(keep_stdout) && err.drain(keep_stderr));
    ChildRun run;
    run.status = CO_TRY(status);
    run.stdout_output = CO_TRY(stdout_output);
    run.stderr_output = CO_TRY(stderr_output);
    co_return run;
}

Task<Result<ChildRun>> run_child(ChildSpec spec, ChildRunLimits limits)
{
    spec.stdout_mode = ChildStdio::Pipe;
    spec.stderr_mode = ChildStdio::Pipe;
    auto spawned = co_await ChildProcess::spawn(std::move(spec));
    ChildProcess child = CO_TRY(spawned);
    ChildOutput out = std::move(*child.take_stdout());
    ChildOutput err = std::move(*child.take_stderr());

    auto collecting = collect_child_run(child, out, err, limits.keep_stdout, limits.keep_stderr);
    auto finished = co_await with_timeout(std::move(collecting), limits.timeout);
    if (finished)
        co_return std::move(*finished);

    Error error = finished.error();
    if (error.kind() == ErrorKind::Timeout)
        error = Error(ErrorKind::Timeout, "timed out after " + std::to_string(limits.timeout.count()) + "ms");
    auto killed = child.kill_group();
    if (!killed)
        error = Error(error.kind(), error.text() + "; failed to stop process tree: " + killed.error().text());
    co_return fail(std::move(error));
}

} // namespace zelvo::core
