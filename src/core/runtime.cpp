#include "core/runtime.h"

#include "core/boundary.h"
#include "core/usable_cpus.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/version.hpp>

namespace zelvo::core {
namespace {

thread_local bool t_on_task_thread = false;
thread_local bool t_on_blocking_thread = false;
// Set on a task thread once it has blocked SIGPIPE for good.
thread_local bool t_sigpipe_blocked = false;
// The ticket of the task that spawn_here is starting on this thread, until its first dispatch took it; 0: none.
thread_local std::uint64_t t_inline_start = 0;
// The gate of the spawn_here stretch this thread runs (its first stretch and what finish runs after it); null: none.
thread_local const void* t_stretch_gate = nullptr;

constexpr std::size_t max_blocking_threads = 256;
constexpr auto blocking_thread_keep_alive = std::chrono::seconds(10);

void name_this_thread(const char* prefix, std::size_t index)
{
    char name[16]; // the kernel keeps 15 characters
    std::snprintf(name, sizeof name, "%s%zu", prefix, index);
    pthread_setname_np(pthread_self(), name);
}

// Blocks SIGPIPE on the calling thread (true) or unblocks it (false); returns whether the mask changed.
bool set_sigpipe_blocked(bool blocked) noexcept
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    return ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe_signal, nullptr) == 0;
}

void write_stderr_line(std::string_view prefix, std::string_view text) noexcept
{
    // One fwrite per line: stdio locks the stream per call, so lines from several threads never interleave.
    std::string line;
    try {
        line.reserve(prefix.size() + text.size() + 1);
        line.append(prefix).append(text).push_back('\n');
    } catch (...) {
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void report_unhandled(std::string_view what) noexcept;

// The blocking pool. Grows when a job arrives and no thread is idle, shrinks when a thread has been idle for the
// keep-alive time. Jobs run first come first served.
class BlockingPool {
public:
    void submit(std::unique_ptr<detail::BlockingJob> job)
    {
        std::size_t new_thread_index = 0;
        bool start_thread = false;
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
            // Each idle thread takes one queued job; a job beyond them needs a thread of its own.
            if (m_jobs.size() > m_idle && m_threads < max_blocking_threads) {
                ++m_threads;
                new_thread_index = m_started++;
                start_thread = true;
            }
        }
        if (!start_thread) {
            m_work_ready.notify_one();
            return;
        }
        try {
            std::thread([this, new_thread_index] { work(new_thread_index); }).detach();
        } catch (const std::exception& error) {
            std::lock_guard lock(m_mutex);
            --m_threads;
            // The job stays queued for a thread that is already running; with none at all it would never run.
            if (m_threads == 0)
                detail::fatal(std::string("cannot start a blocking thread: ") + error.what());
        }
    }

private:
    void work(std::size_t index)
    {
        t_on_blocking_thread = true;
        name_this_thread("zv-blocking-", index);
        // A thread inherits the signal mask of the thread that started it, often a task thread: blocking jobs
        // (and the programs they start) get SIGPIPE as any plain thread has it.
        set_sigpipe_blocked(false);
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_jobs.empty()) {
                ++m_idle;
                bool has_job
                    = m_work_ready.wait_for(lock, blocking_thread_keep_alive, [this] { return !m_jobs.empty(); });
                --m_idle;
                if (!has_job) {
                    --m_threads;
                    return;
                }
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job->run();
            job.reset();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::deque<std::unique_ptr<detail::BlockingJob>> m_jobs;
    std::size_t m_threads { 0 };
    std::size_t m_idle { 0 };
    std::size_t m_started { 0 };
};

class Runtime {
public:
    Runtime()
        : m_task_thread_count(std::max<std::size_t>(2, usable_cpu_count()))
        , m_tasks(static_cast<int>(m_task_thread_count))
        , m_keep_running(boost::asio::make_work_guard(m_tasks))
    {
        try {
            for (std::size_t i = 0; i < m_task_thread_count; ++i)
                std::thread([this, i] { run_tasks(i); }).detach();
        } catch (const std::exception& error) {
            detail::fatal(std::string("cannot start the task threads: ") + error.what());
        }
    }

    std::size_t task_thread_count() const { return m_task_thread_count; }
    TaskExecutor task_executor() { return m_tasks.get_executor(); }
    BlockingPool& blocking() { return m_blocking; }

private:
    void run_tasks(std::size_t index)
    {
        t_on_task_thread = true;
        name_this_thread("zv-task-", index);
        t_sigpipe_blocked = set_sigpipe_blocked(true);
        // run() returns only if a handler throws (the work guard is never released); the thread carries on.
        for (;;) {
            bool returned = false;
            guard_boundary(
                [&] {
                    m_tasks.run();
                    returned = true;
                },
                report_unhandled);
            if (returned)
                return;
        }
    }

    const std::size_t m_task_thread_count;
    boost::asio::io_context m_tasks;
    boost::asio::executor_work_guard<TaskExecutor> m_keep_running;
    BlockingPool m_blocking;
};

// Leaked on purpose: no destructor runs at exit, so exit never joins a thread (see runtime.h).
Runtime& runtime()
{
    static Runtime* const instance = new Runtime();
    return *instance;
}

struct ReporterSlot {
    std::mutex mutex;
    std::shared_ptr<const UnhandledExceptionReporter> reporter; // null: the default
};

// Leaked on purpose: reports may arrive from pool threads while exit() destroys static objects.
ReporterSlot& reporter_slot()
{
    static ReporterSlot* const slot = new ReporterSlot();
    return *slot;
}

// Hands the text of a stray exception to the installed reporter, else to the default line on stderr.
void report_unhandled(std::string_view what) noexcept
{
    try {
        std::shared_ptr<const UnhandledExceptionReporter> reporter;
        {
            auto& slot = reporter_slot();
            std::lock_guard lock(slot.mutex);
            reporter = slot.reporter;
        }
        if (reporter) {
            try {
                (*reporter)(what);
                return;
            } catch (...) {
                // A broken reporter must not lose the report: fall through to the default line.
            }
        }
        write_stderr_line("zelvo: an exception escaped a task: ", what);
    } catch (...) {
        write_stderr_line("zelvo: an exception escaped a task", "");
    }
}

} // namespace

TaskExecutor task_executor()
{
    return runtime().task_executor();
}

std::size_t task_thread_count()
{
    return runtime().task_thread_count();
}

bool on_task_thread()
{
    return t_on_task_thread;
}

bool on_blocking_thread()
{
    return t_on_blocking_thread;
}

UnhandledExceptionReporter set_unhandled_exception_reporter(UnhandledExceptionReporter reporter)
{
    auto replacement = reporter ? std::make_shared<const UnhandledExceptionReporter>(std::move(reporter)) : nullptr;
    auto& slot = reporter_slot();
    std::lock_guard lock(slot.mutex);
    auto previous = std::exchange(slot.reporter, std::move(replacement));
    return previous ? *previous : UnhandledExceptionReporter {};
}

void report_unhandled_exception(std::exception_ptr error) noexcept
{
    if (!error)
        return;
    std::string what;
    try {
        what = detail::describe_exception(error);
    } catch (...) {
        write_stderr_line("zelvo: an exception escaped a task", "");
        return;
    }
    report_unhandled(what);
}

void spawn(Task<void> task) noexcept
{
    guard_boundary(
        [&] {
            boost::asio::co_spawn(detail::new_task_strand(), std::move(task), [](std::exception_ptr error) noexcept {
                if (error)
                    report_unhandled_exception(error);
            });
        },
        report_unhandled);
}

// spawn_here's task, and its end. co_spawn posts the end of a coroutine that never left the thread it started on,
// so that the completion handler does not run inside co_spawn itself; spawn_here's handler only reports a stray
// exception and may run anywhere. So a task that finished within its first stretch (it never waited: it is still
// on the spawning thread) also ends there, instead of waking a pool thread to do nothing: its completion is
// dispatched through the re-armed start ticket, and co_spawn is told that the coroutine has moved already.
// The flag is Asio's own (a detail of Boost 1.81, which the build pins).
static_assert(BOOST_VERSION == 108100, "spawn_here reads co_spawn's context-switch flag: check it on a new Boost");
namespace {
Task<void> run_then_end_here(Task<void> task, std::uint64_t ticket)
{
    co_await std::move(task);
    bool& left_this_thread = co_await boost::asio::detail::awaitable_thread_has_context_switched {};
    if (!left_this_thread) {
        t_inline_start = ticket;
        left_this_thread = true;
    }
}
} // namespace

void spawn_here(Task<void> task) noexcept
{
    static std::atomic<std::uint64_t> next_ticket { 1 };
    const std::uint64_t ticket = next_ticket.fetch_add(1, std::memory_order_relaxed);
    auto strand = detail::new_task_strand();
    auto gate = std::make_shared<detail::StretchGate>();
    // Restored however co_spawn returns: the calling thread is itself again afterwards (a spawn_here inside the
    // stretch restores the outer one's).
    struct Stretch {
        std::uint64_t outer_ticket;
        bool outer_task_thread;
        const void* outer_gate;
        ~Stretch()
        {
            t_inline_start = outer_ticket;
            t_on_task_thread = outer_task_thread;
            t_stretch_gate = outer_gate;
        }
    } stretch { std::exchange(t_inline_start, ticket), std::exchange(t_on_task_thread, true),
        std::exchange(t_stretch_gate, gate.get()) };
    try {
        boost::asio::co_spawn(detail::InlineStartExecutor(strand, ticket, gate),
            run_then_end_here(std::move(task), ticket), [](std::exception_ptr error) noexcept {
                if (error)
                    report_unhandled_exception(error);
            });
    } catch (...) {
        report_unhandled_exception(std::current_exception());
    }
    // The stretch ends once what it completed at once has run here; then the task goes on on its strand.
    gate->finish(strand);
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

std::string describe_exception(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown exception";
    }
}

void fatal(std::string_view message) noexcept
{
    write_stderr_line("zelvo: fatal: ", message);
    std::abort();
}

void refuse_blocking_wait_on_task_thread(std::string_view caller) noexcept
{
    if (t_on_task_thread) {
        std::string message(caller);
        message += " was called on a task thread, where waiting can deadlock the run time";
        fatal(message);
    }
}

boost::asio::strand<TaskExecutor> new_task_strand()
{
    return boost::asio::make_strand(runtime().task_executor());
}

bool is_task_strand(const boost::asio::any_io_executor& executor)
{
    return executor.target<boost::asio::strand<TaskExecutor>>() != nullptr
        || executor.target<InlineStartExecutor<boost::asio::strand<TaskExecutor>>>() != nullptr;
}

bool sigpipe_blocked_here() noexcept
{
    return t_sigpipe_blocked;
}

const void* stretch_gate_here() noexcept
{
    return t_stretch_gate;
}

bool take_inline_start(std::uint64_t ticket) noexcept
{
    if (ticket == 0 || t_inline_start != ticket)
        return false;
    t_inline_start = 0;
    return true;
}

void submit_blocking(std::unique_ptr<BlockingJob> job)
{
    runtime().blocking().submit(std::move(job));
}

std::string timeout_text(std::chrono::steady_clock::duration limit)
{
    auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    return "timed out after " + std::to_string(milliseconds) + " ms";
}

} // namespace detail
} // namespace zelvo::core
