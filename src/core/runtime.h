#pragma once
// The asynchronous run time: Boost.Asio with C++20 coroutines.
//
// Threads
// - The task pool: max(2, usable_cpu_count()) threads running one io_context (core/usable_cpus.h: the CPUs the
//   process may run on, as its cgroup's CPU quota allows; more threads than that would only wait and wake each
//   other). Code running as a task never blocks its thread (no file I/O, no curl, no dialog, no std::mutex held
//   across slow work); blocking work goes through spawn_blocking. Task threads keep SIGPIPE blocked for their
//   whole life (a write to a closed pipe or socket fails with EPIPE there; detail::sigpipe_blocked_here), so a
//   write needs no signal-mask calls of its own.
// - The blocking pool: a separate set of threads that grows on demand (a new thread starts whenever every
//   existing one is busy, up to 256) and shrinks again (a thread idle for 10 s ends). A long wait there (a
//   dialog, a streaming HTTP response) never holds up a task or another blocking job, unless 256 are busy at once.
// - Every task started by spawn, spawn_here or block_on runs on a strand of its own: one task never runs on two
//   threads at once, and branches made with the awaitable operators share its strand. (A task of spawn_here
//   runs its first stretch on the calling thread, before anything of it can be on the strand.) Asio's
//   per-operation cancellation is only sound under that rule; with_timeout relies on it and moves itself onto a
//   strand when called from a coroutine started some other way.
//
// Lifetime
// The run time is created on first use (thread-safe) and never torn down: its threads are detached and its
// objects leaked on purpose, so process exit never waits for a busy task or a blocking call and can never
// deadlock on one. The flip side: a task still running at exit may touch objects with static storage duration
// that exit() is destroying, so owners stop their own tasks before main returns. There is no shutdown call.
//
// Errors
// No exception leaves the run time. A spawned task that throws is reported through the unhandled-exception
// reporter; spawn_blocking turns one into an error value; block_on only runs tasks whose result can carry an
// error (or void). Inside a task, exceptions behave as in any coroutine (with_timeout passes them through) until
// they reach one of these edges.
//
// g++ 12 pitfalls with coroutines (both seen in this code base):
// - co_await inside TRY/CO_TRY (a statement expression) crashes the compiler: await into a local first.
// - a ?: that makes a non-trivial temporary inside a co_await expression is miscompiled (the temporary is
//   copied bytewise, a std::string then points into the coroutine frame): build the value in a local first.

#include "core/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo::core {

// A coroutine of the run time. Awaiting one runs it on the awaiting task's executor.
template <class T> using Task = boost::asio::awaitable<T>;

using TaskExecutor = boost::asio::io_context::executor_type;

// The executor of the task pool (creates the run time on first use). For timers, sockets and posting plain
// handlers. Start coroutines with spawn or block_on rather than co_spawn on this executor: they give the task
// its own strand (see the threads note above).
TaskExecutor task_executor();

// The number of task pool threads (at least 2).
std::size_t task_thread_count();

// Whether the calling thread belongs to the task pool / the blocking pool. Neither creates the run time.
bool on_task_thread();
bool on_blocking_thread();

// Receives the text of an exception that escaped a task (or any other place that reports one). May be called
// from any thread, several at once. Should not throw: a report whose reporter throws goes to the default.
using UnhandledExceptionReporter = std::function<void(std::string_view what)>;

// Replaces the process-wide reporter and returns the previous one. An empty function restores the default,
// which writes one line to stderr. Thread-safe; a report already in progress may still reach the old reporter.
UnhandledExceptionReporter set_unhandled_exception_reporter(UnhandledExceptionReporter reporter);

// Sends the text of the exception (what() for std::exception, else "unknown exception") to the reporter.
void report_unhandled_exception(std::exception_ptr error) noexcept;

// Starts a task on the task pool and forgets it (nothing can join it). An exception that escapes the task is
// caught at the task's edge and reported through the unhandled-exception reporter; nothing crosses it.
// Callable from any thread.
void spawn(Task<void> task) noexcept;

// Like spawn, but the task starts on the calling thread and runs there until it first waits (awaits an
// operation that does not complete at once; a receive whose value is there already, for one, does); from then on
// it runs on a strand of its own on the task pool like any task started by spawn. A task that never waits has
// finished when spawn_here returns, without a thread hop, unless it completed at once more than
// StretchGate::kMaxStretchRuns times (a loop of yields): it then goes on on the pool. For the thread that
// delivers page calls: task code never blocks its thread, so the caller is held only for the task's first
// stretch of plain computation. While that stretch runs, the calling thread counts as a task thread
// (on_task_thread() is true), so that a blocking wait there is refused as it would be on the pool.
void spawn_here(Task<void> task) noexcept;

// Suspends the calling task for at least `duration`. Cancelling the task (with_timeout) ends the wait with a
// boost::system::system_error (operation_aborted) that unwinds the cancelled task.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

template <class T> struct AsResultImpl {
    using type = Result<T>;
};
template <class T> struct AsResultImpl<tl::expected<T, Error>> {
    using type = Result<T>;
};

template <class T> inline constexpr bool is_result = false;
template <class T> inline constexpr bool is_result<tl::expected<T, Error>> = true;

} // namespace detail

// T as a Result: Result<T> for a plain value or void, T itself when it already is a Result (no nesting).
template <class T> using AsResult = typename detail::AsResultImpl<T>::type;

namespace detail {

// what() of the exception, or "unknown exception" for one not derived from std::exception.
std::string describe_exception(std::exception_ptr error);

// Prints "zelvo: fatal: <message>" to stderr and aborts. For broken calling rules that would otherwise deadlock.
[[noreturn]] void fatal(std::string_view message) noexcept;

// Aborts through fatal() when the calling thread is a task thread (where a blocking wait could deadlock).
void refuse_blocking_wait_on_task_thread(std::string_view caller) noexcept;

// A strand of its own over the task pool, for one task.
boost::asio::strand<TaskExecutor> new_task_strand();
bool is_task_strand(const boost::asio::any_io_executor& executor);

// True on a task-pool thread, where SIGPIPE stays blocked (see the threads note): a write that meets a closed
// reader there fails with EPIPE and leaves the signal pending on the thread, for the writer to take off again.
// False elsewhere, including the first stretch of a spawn_here task on its calling thread.
bool sigpipe_blocked_here() noexcept;

// True once for `ticket`, on the thread where spawn_here armed it, and only until the first such call.
bool take_inline_start(std::uint64_t ticket) noexcept;

// The gate of the spawn_here stretch running on the calling thread (see StretchGate), or null: the thread runs none.
const void* stretch_gate_here() noexcept;

// The first stretch of a task started by spawn_here runs on the calling thread, outside its strand, so the
// strand cannot keep the task on one thread at a time then: an operation started in the stretch (a yield, a
// branch of an awaitable operator, a timer) may complete on a pool thread while the calling thread is still
// inside the task. The gate holds back everything meant for the strand, from any thread, until spawn_here has
// finished the stretch, and then hands it to the strand in order; after that it lets everything through.
// What the calling thread itself queued for the task while in the stretch (an operation that completed at once,
// such as a receive whose value was there already, or the task's own end) is part of the stretch: finish runs it
// there, in order, instead of waking a pool thread for it, as long as it is first in line; what another thread
// queued (a wait that really waited) ends the stretch. At most kMaxStretchRuns such runs, so that a task that
// keeps completing at once (a loop of yields) still moves to the pool rather than hold the caller for its length.
class StretchGate {
public:
    static constexpr std::size_t kMaxStretchRuns = 16;

    template <class Strand, class Function> void execute(const Strand& strand, Function&& function)
    {
        if (!m_open.load(std::memory_order_acquire)) {
            const bool own = stretch_gate_here() == this;
            std::lock_guard lock(m_mutex);
            if (!m_open.load(std::memory_order_relaxed)) {
                m_held.push_back(
                    { own, std::make_unique<Held<std::decay_t<Function>>>(std::forward<Function>(function)) });
                return;
            }
        }
        strand.execute(std::forward<Function>(function));
    }

    // Ends the stretch, on the thread that ran it: first what that thread queued, as said above; then what is still
    // held goes to the strand (queued, never run here), and the gate stays open. An exception that escapes a run
    // here is reported as the pool thread's guard would report it on the strand.
    template <class Strand> void finish(const Strand& strand)
    {
        for (std::size_t runs = 0; runs < kMaxStretchRuns; ++runs) {
            std::unique_ptr<HeldBase> next;
            {
                std::lock_guard lock(m_mutex);
                if (m_held.empty() || !m_held.front().own)
                    break;
                next = std::move(m_held.front().work);
                m_held.pop_front();
            }
            try {
                next->run();
            } catch (...) {
                report_unhandled_exception(std::current_exception());
            }
        }
        open(strand);
    }

private:
    template <class Strand> void open(const Strand& strand)
    {
        std::lock_guard lock(m_mutex);
        auto queued = boost::asio::require(strand, boost::asio::execution::blocking.never);
        for (auto& held : m_held)
            queued.execute([work = std::move(held.work)] { work->run(); });
        m_held.clear();
        m_open.store(true, std::memory_order_release);
    }

    struct HeldBase {
        virtual ~HeldBase() = default;
        virtual void run() = 0;
    };
    template <class Function> struct Held final : HeldBase {
        explicit Held(Function f)
            : function(std::move(f))
        {
        }
        void run() override { std::move(function)(); }
        Function function;
    };
    struct Entry {
        bool own; // queued by the thread running the stretch
        std::unique_ptr<HeldBase> work;
    };

    std::atomic<bool> m_open { false };
    std::mutex m_mutex;
    std::deque<Entry> m_held;
};

// The executor of a task started by spawn_here: the task's strand (Strand, possibly with other properties
// required of it), except that the first execution that may block, the dispatch with which the task starts,
// runs at once on the thread that armed the ticket, and that what is meant for the strand waits at the gate
// until that first stretch has ended. Everything after the start, including every completion of an operation
// the task waits for, goes through the strand. Copies share the ticket and the gate.
template <class Strand> class InlineStartExecutor {
public:
    InlineStartExecutor(Strand strand, std::uint64_t ticket, std::shared_ptr<StretchGate> gate) noexcept
        : m_strand(std::move(strand))
        , m_ticket(ticket)
        , m_gate(std::move(gate))
    {
    }

    template <class Function> void execute(Function&& function) const
    {
        if (boost::asio::query(m_strand, boost::asio::execution::blocking) != boost::asio::execution::blocking.never
            && take_inline_start(m_ticket)) {
            std::forward<Function>(function)();
            return;
        }
        if (m_gate)
            m_gate->execute(m_strand, std::forward<Function>(function));
        else
            m_strand.execute(std::forward<Function>(function));
    }

    template <class Property>
    auto query(const Property& property) const -> decltype(boost::asio::query(std::declval<const Strand&>(), property))
    {
        return boost::asio::query(m_strand, property);
    }

    template <class Property>
    auto require(const Property& property) const
        -> InlineStartExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Strand&>(), property))>>
    {
        return { boost::asio::require(m_strand, property), m_ticket, m_gate };
    }

    const Strand& strand() const noexcept { return m_strand; }

    friend bool operator==(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept
    {
        return a.m_ticket == b.m_ticket && a.m_strand == b.m_strand;
    }
    friend bool operator!=(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept { return !(a == b); }

private:
    Strand m_strand;
    std::uint64_t m_ticket;
    std::shared_ptr<StretchGate> m_gate;
};

// One unit of work for the blocking pool. Move-only, run exactly once.
class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    virtual void run() noexcept = 0;
};

template <class F> std::unique_ptr<BlockingJob> make_blocking_job(F function)
{
    struct Job final : BlockingJob {
        explicit Job(F f)
            : m_function(std::move(f))
        {
        }
        void run() noexcept override { m_function(); }
        F m_function;
    };
    return std::make_unique<Job>(std::move(function));
}

// Queues a job on the blocking pool (creating the run time on first use), starting a thread if none is idle.
void submit_blocking(std::unique_ptr<BlockingJob> job);

// Runs a completion handler with its arguments on `executor`, never inline: the caller may hold locks or be
// inside an initiating function.
template <class Executor, class Handler, class... Args>
void post_completion_on(const Executor& executor, Handler handler, Args... args)
{
    boost::asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
    });
}

// Runs a completion handler with its arguments on `executor`, inline when the executor allows it (the calling
// thread is a task thread and the handler's strand is free at that moment), else queued as post_completion_on
// does. For a caller that holds no lock and may be re-entered: the handler (a suspended task) runs on the calling
// thread until it next waits, which spares waking another thread to run it.
template <class Executor, class Handler, class... Args>
void dispatch_completion_on(const Executor& executor, Handler handler, Args... args)
{
    boost::asio::dispatch(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
    });
}

// The same on the handler's own executor (for a coroutine: the awaiting task's strand).
template <class Handler, class... Args> void post_completion(Handler handler, Args... args)
{
    auto executor = boost::asio::get_associated_executor(handler, task_executor());
    post_completion_on(executor, std::move(handler), std::move(args)...);
}

// Calls function and turns what it returns into R (see AsResult); an exception becomes an Internal error
// "context: what".
template <class R, class F> R invoke_as_result(F& function, std::string_view context) noexcept
{
    using Returned = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<Returned>) {
            std::invoke(function);
            return R {};
        } else if constexpr (is_result<Returned>) {
            return std::invoke(function);
        } else {
            // in_place: a value that is some other tl::expected must be held, not converted.
            return R(tl::in_place, std::invoke(function));
        }
    } catch (...) {
        auto what = describe_exception(std::current_exception());
        return fail(Error(ErrorKind::Internal, std::string(context) + ": " + what));
    }
}

} // namespace detail

// Runs `work` on the blocking pool and resumes the awaiting task on its own executor with the result as a
// Result (see AsResult): a value, the Result `work` returned, or, if `work` threw, an Internal error
// "the blocking task ended without a result: <what>". Never throws.
// `work` is moved to the blocking pool. The wait is not cancellable: the awaiting task stays suspended until
// `work` has returned (with_timeout around it waits that long), which is what makes it safe for `work` to
// capture the task's locals by reference.
template <class F> auto spawn_blocking(F&& work) -> Task<AsResult<std::invoke_result_t<std::decay_t<F>&>>>
{
    using R = AsResult<std::invoke_result_t<std::decay_t<F>&>>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [](auto handler, std::decay_t<F> function) {
            detail::submit_blocking(
                detail::make_blocking_job([handler = std::move(handler), function = std::move(function)]() mutable {
                    R result = detail::invoke_as_result<R>(function, "the blocking task ended without a result");
                    detail::post_completion(std::move(handler), std::move(result));
                }));
        },
        boost::asio::use_awaitable, std::forward<F>(work));
}

namespace detail {

template <class T> class BlockOnSlot {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    void set(Stored value)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_value)
                return;
            m_value.emplace(std::move(value));
        }
        m_ready.notify_all();
    }

    // The task ended with an exception: report it (it is a fault) and give the caller an error where it can
    // carry one.
    void set_exception(std::exception_ptr error)
    {
        report_unhandled_exception(error);
        if constexpr (std::is_void_v<T>)
            set(std::monostate {});
        else
            set(fail(Error(ErrorKind::Internal, "the task ended without a result: " + describe_exception(error))));
    }

    T wait()
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [this] { return m_value.has_value(); });
        if constexpr (!std::is_void_v<T>)
            return std::move(*m_value);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::optional<Stored> m_value;
};

template <class T> Task<void> fill_block_on_slot(Task<T> task, std::shared_ptr<BlockOnSlot<T>> slot)
{
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        slot->set(std::monostate {});
    } else {
        slot->set(co_await std::move(task));
    }
}

} // namespace detail

// Runs a task on the task pool (on a strand of its own) and blocks the calling thread until it ends; for the
// GUI main thread and other plain threads (a blocking-pool thread may call it too).
// Calling it on a task thread is refused with a fatal error: the waiting thread could be the one the task
// needs. T is void or a Result: an exception escaping the task is reported through the unhandled-exception
// reporter and, for a Result, becomes an Internal error "the task ended without a result: <what>".
template <class T> T block_on(Task<T> task)
{
    static_assert(std::is_void_v<T> || detail::is_result<T>,
        "block_on runs tasks returning void or a Result, so that an exception inside has a way out as a value");
    detail::refuse_blocking_wait_on_task_thread("block_on");
    auto slot = std::make_shared<detail::BlockOnSlot<T>>();
    boost::asio::co_spawn(
        detail::new_task_strand(), detail::fill_block_on_slot(std::move(task), slot), [slot](std::exception_ptr error) {
            if (error)
                slot->set_exception(error);
        });
    return slot->wait();
}

namespace detail {

// What the raced task left: a value or the exception it threw. Never throws itself: the race reads it beside
// the deadline timer's end.
template <class T> struct RaceOutcome {
    std::optional<AsResult<T>> value;
    std::exception_ptr error;
};

template <class T> Task<RaceOutcome<T>> capture_outcome(Task<T> task)
{
    RaceOutcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.value.emplace();
        } else if constexpr (is_result<T>) {
            outcome.value.emplace(co_await std::move(task));
        } else {
            outcome.value.emplace(tl::in_place, co_await std::move(task));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

std::string timeout_text(std::chrono::steady_clock::duration limit);

// Must run on a strand (see the threads note): the task and the timer share the awaiting coroutine's executor,
// and cancellation is delivered on it. Whichever ends first cancels the other, and the group waits for both. The
// timer's wait reports its end as an error code, never as an exception: a task that ends in time cancels it, and a
// throw there would unwind through the program's exception tables at every raced call. The timer cancelled from
// outside (the awaiting coroutine's own cancellation, which reaches the task too) is no deadline: the task's own
// outcome stands then.
template <class T> Task<AsResult<T>> race_deadline(Task<T> task, std::chrono::steady_clock::duration limit)
{
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, limit);
    auto [order, failure, outcome, waited]
        = co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, capture_outcome(std::move(task)), boost::asio::deferred),
            timer.async_wait(boost::asio::deferred))
              .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    if (order[0] == 1 && !waited)
        co_return fail(Error(ErrorKind::Timeout, timeout_text(limit)));
    if (failure)
        std::rethrow_exception(failure);
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

template <class T>
Task<void> race_deadline_into(
    std::optional<AsResult<T>>& result, Task<T> task, std::chrono::steady_clock::duration limit)
{
    result.emplace(co_await race_deadline(std::move(task), limit));
}

} // namespace detail

// Awaits `task`, but for at most `limit`. When the deadline passes first, the task is cancelled (the
// operation it is suspended in ends: the run time's own primitives with a Cancelled error or an
// operation_aborted exception, Asio I/O with operation_aborted) and the result is a Timeout error
// "timed out after <limit>". The task's own result otherwise, as a Result (see AsResult); an exception the
// task throws passes through unchanged, without waiting for the deadline.
// Only the operation the task is suspended in can be interrupted: a task in a spawn_blocking wait finishes
// that wait first. Any side effects the task made before it was cancelled stay made.
template <class T> Task<AsResult<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit)
{
    auto executor = co_await boost::asio::this_coro::executor;
    if (detail::is_task_strand(executor))
        co_return co_await detail::race_deadline(std::move(task), limit);
    // Started outside spawn/block_on: cancelling on a multi-threaded executor would race with the task's own
    // progress, so the race runs on a strand of its own.
    std::optional<AsResult<T>> result;
    co_await boost::asio::co_spawn(detail::new_task_strand(),
        detail::race_deadline_into<T>(result, std::move(task), limit), boost::asio::use_awaitable);
    co_return std::move(*result);
}

} // namespace zelvo::core
