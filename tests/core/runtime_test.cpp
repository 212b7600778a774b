#include "core/runtime.h"

#include "core/async_test_support.h"
#include "core/oneshot.h"

#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;
using test::CapturedReports;

Task<Result<int>> value_after_yield(int value)
{
    co_await test::yield_now();
    co_return value;
}

Task<int> forever_waiting(OneshotReceiver<int> rx);

Task<Result<int>> throws_runtime_error(std::string what)
{
    co_await test::yield_now();
    throw std::runtime_error(what);
}

TEST(Runtime, TaskPoolHasAtLeastTwoThreads)
{
    EXPECT_GE(task_thread_count(), 2u);
    EXPECT_FALSE(on_task_thread());
    EXPECT_FALSE(on_blocking_thread());
}

TEST(Runtime, BlockOnReturnsTheTaskResult)
{
    EXPECT_EQ(block_on(value_after_yield(42)), Result<int>(42));
    EXPECT_EQ(block_on([]() -> Task<Result<int>> { co_return fail("no account is signed in"); }()).error().text(),
        "no account is signed in");

    bool ran_on_task_thread = false;
    block_on([](bool& ran) -> Task<void> {
        co_await test::yield_now();
        ran = on_task_thread();
    }(ran_on_task_thread));
    EXPECT_TRUE(ran_on_task_thread);
}

TEST(Runtime, BlockOnTurnsAnEscapedExceptionIntoAnErrorAndReportsIt)
{
    CapturedReports reports;
    auto result = block_on(throws_runtime_error("disk on fire"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(result.error().text(), "the task ended without a result: disk on fire");
    EXPECT_EQ(reports.wait_for(1).front(), "disk on fire");
}

TEST(RuntimeDeathTest, BlockOnFromATaskThreadIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(block_on([]() -> Task<Result<int>> { co_return block_on(value_after_yield(1)); }()),
        "block_on was called on a task thread");
}

TEST(Runtime, SpawnReportsAStrayExceptionAndKeepsTheProcessAlive)
{
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::string expected_report;
    };
    const Case cases[] = {
        { "std exception", [] { throw std::runtime_error("stray"); }, "stray" },
        { "not a std exception", [] { throw 7; }, "unknown exception" },
    };
    for (const auto& c : cases) {
        CapturedReports reports;
        spawn([](std::function<void()> thrower) -> Task<void> {
            co_await test::yield_now();
            thrower();
        }(c.thrower));
        EXPECT_EQ(reports.wait_for(1), std::vector<std::string> { c.expected_report }) << c.name;
    }
    // The pool threads that ran the throwing tasks still serve tasks.
    EXPECT_EQ(block_on(value_after_yield(5)), Result<int>(5));
}

TEST(Runtime, SpawnedTasksRunOnTheTaskPool)
{
    auto [tx, rx] = make_oneshot<bool>();
    spawn([](OneshotSender<bool> tx) -> Task<void> {
        co_await test::yield_now();
        tx.send(on_task_thread() && !on_blocking_thread());
    }(std::move(tx)));
    EXPECT_EQ(rx.blocking_recv(), Result<bool>(true));
}

TEST(Runtime, SpawnHereRunsTheTaskOnTheCallingThreadUntilItFirstWaits)
{
    struct Seen {
        std::thread::id first_thread;
        bool first_counts_as_task { false };
        std::thread::id resumed_thread;
        bool resumed_on_task_pool { false };
    };
    auto seen = std::make_shared<Seen>();
    auto [go_tx, go_rx] = make_oneshot<int>();
    auto [done_tx, done_rx] = make_oneshot<bool>();
    spawn_here([](std::shared_ptr<Seen> seen, OneshotReceiver<int> go, OneshotSender<bool> done) -> Task<void> {
        seen->first_thread = std::this_thread::get_id();
        seen->first_counts_as_task = on_task_thread();
        co_await go.recv();
        seen->resumed_thread = std::this_thread::get_id();
        seen->resumed_on_task_pool = on_task_thread() && !on_blocking_thread();
        done.send(true);
    }(seen, std::move(go_rx), std::move(done_tx)));
    // The first stretch ran here, before spawn_here returned; now the task waits.
    EXPECT_EQ(seen->first_thread, std::this_thread::get_id());
    EXPECT_TRUE(seen->first_counts_as_task) << "a blocking wait in the first stretch is refused as on the pool";
    EXPECT_FALSE(on_task_thread()) << "the calling thread is itself again";

    go_tx.send(1);
    EXPECT_EQ(done_rx.blocking_recv(), Result<bool>(true));
    EXPECT_NE(seen->resumed_thread, std::this_thread::get_id());
    EXPECT_TRUE(seen->resumed_on_task_pool);

    // A task that never waits has ended when spawn_here returns.
    bool finished = false;
    spawn_here([](bool& finished) -> Task<void> {
        finished = true;
        co_return;
    }(finished));
    EXPECT_TRUE(finished);
}

// A wait that ends at once is no wait: the task goes on on the calling thread instead of waking a pool thread to
// carry on. A task that keeps completing at once (a loop of yields) still moves to the pool rather than hold its
// caller for the whole loop.
TEST(Runtime, SpawnHereGoesOnHereAfterAnAtOnceCompletionButNotForEver)
{
    auto [ready_tx, ready_rx] = make_oneshot<int>();
    ready_tx.send(5);
    std::optional<int> got;
    std::thread::id resumed;
    spawn_here([](OneshotReceiver<int> ready, std::optional<int>& got, std::thread::id& resumed) -> Task<void> {
        auto value = co_await ready.recv();
        resumed = std::this_thread::get_id();
        got = value.value_or(-1);
    }(std::move(ready_rx), got, resumed));
    EXPECT_EQ(got, 5) << "the task had not finished when spawn_here returned";
    EXPECT_EQ(resumed, std::this_thread::get_id());

    auto [done_tx, done_rx] = make_oneshot<std::thread::id>();
    spawn_here([](OneshotSender<std::thread::id> done) -> Task<void> {
        for (int i = 0; i < 1000; ++i)
            co_await test::yield_now();
        done.send(std::this_thread::get_id());
    }(std::move(done_tx)));
    auto ended_on = done_rx.blocking_recv();
    ASSERT_TRUE(ended_on);
    EXPECT_NE(*ended_on, std::this_thread::get_id()) << "the caller was held for the whole loop";
}

TEST(Runtime, SpawnHereTasksUseDeadlinesAndBranchesAndReportStrayExceptions)
{
    auto [never_tx, never_rx] = make_oneshot<int>();
    auto [done_tx, done_rx] = make_oneshot<std::pair<Result<int>, Result<int>>>();
    spawn_here([](OneshotReceiver<int> never, OneshotSender<std::pair<Result<int>, Result<int>>> done) -> Task<void> {
        auto quick = co_await with_timeout(value_after_yield(8), 1h);
        auto late = co_await with_timeout(forever_waiting(std::move(never)), 5ms);
        done.send(std::pair { quick, late });
    }(std::move(never_rx), std::move(done_tx)));
    auto outcome = done_rx.blocking_recv();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, Result<int>(8));
    ASSERT_FALSE(outcome->second);
    EXPECT_EQ(outcome->second.error().kind(), ErrorKind::Timeout);
    EXPECT_TRUE(never_tx.is_closed());

    CapturedReports reports;
    spawn_here([]() -> Task<void> {
        throw std::runtime_error("thrown before any wait");
        co_return;
    }());
    EXPECT_EQ(reports.wait_for(1), std::vector<std::string> { "thrown before any wait" });
}

// The first stretch runs outside the task's strand: an operation it starts (here a yield in one branch of a
// deadline race) must not go on on a pool thread while the calling thread is still inside the task. Before the
// stretch was gated, about one task in four of these lost its parallel group's state and never answered.
TEST(Runtime, SpawnHereTasksNeverRunOnTwoThreadsAtOnce)
{
    constexpr int kTasks = 300;
    std::vector<OneshotReceiver<int>> answers;
    for (int i = 0; i < kTasks; ++i) {
        auto [tx, rx] = make_oneshot<int>();
        answers.push_back(std::move(rx));
        spawn_here([](int value, OneshotSender<int> answer) -> Task<void> {
            auto got = co_await with_timeout(value_after_yield(value), 1h);
            answer.send(got.value_or(-1));
        }(i, std::move(tx)));
    }
    for (int i = 0; i < kTasks; ++i) {
        // A lost task may also hang: the bound turns that into a failure instead of a stuck test.
        auto answer = block_on(with_timeout(answers[static_cast<std::size_t>(i)].recv(), 60s));
        ASSERT_TRUE(answer) << "task " << i << ": " << answer.error().text();
        EXPECT_EQ(*answer, i);
    }
}

TEST(Runtime, SpawnBlockingRunsOffTheTaskPoolAndResumesOnIt)
{
    struct Seen {
        bool work_on_blocking = false;
        bool work_on_task = true;
        bool resumed_on_task = false;
        std::thread::id work_thread;
        std::thread::id resumed_thread;
    };
    auto seen = block_on([]() -> Task<Result<Seen>> {
        Seen seen;
        auto value = co_await spawn_blocking([&seen] {
            seen.work_on_blocking = on_blocking_thread();
            seen.work_on_task = on_task_thread();
            seen.work_thread = std::this_thread::get_id();
            return 7;
        });
        seen.resumed_on_task = on_task_thread();
        seen.resumed_thread = std::this_thread::get_id();
        if (value != Result<int>(7))
            co_return fail("unexpected value from the blocking work");
        co_return seen;
    }());
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_TRUE(seen->work_on_blocking);
    EXPECT_FALSE(seen->work_on_task);
    EXPECT_TRUE(seen->resumed_on_task);
    EXPECT_NE(seen->work_thread, seen->resumed_thread);
}

TEST(Runtime, SpawnBlockingHandsBackErrorsAsValues)
{
    auto results = block_on([]() -> Task<Result<std::vector<Error>>> {
        std::vector<Error> errors;
        auto thrown = co_await spawn_blocking([]() -> int { throw std::runtime_error("read failed"); });
        errors.push_back(thrown.error());
        auto unknown = co_await spawn_blocking([] { throw 3; });
        errors.push_back(unknown.error());
        // A Result from the work is passed through, not nested.
        Result<std::string> returned
            = co_await spawn_blocking([]() -> Result<std::string> { return fail("no such file"); });
        errors.push_back(returned.error());
        Result<void> fine = co_await spawn_blocking([] {});
        if (!fine)
            co_return fail("void work failed");
        co_return errors;
    }());
    ASSERT_TRUE(results) << results.error().text();
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[0], Error(ErrorKind::Internal, "the blocking task ended without a result: read failed"));
    EXPECT_EQ((*results)[1], Error(ErrorKind::Internal, "the blocking task ended without a result: unknown exception"));
    EXPECT_EQ((*results)[2], Error::message("no such file"));
}

// Many blocking jobs that can only finish together: the pool must grow to run all of them at once, and while
// they block, the task pool must still run tasks.
TEST(Runtime, BlockingJobsNeitherStarveEachOtherNorTheTasks)
{
    // More jobs than task threads, fewer than the blocking pool's limit of 256.
    const auto jobs = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(task_thread_count()) * 2 + 8, 200);
    std::latch all_running(jobs);
    std::latch release(1);
    auto [tx, rx] = make_oneshot<int>();
    spawn([](std::ptrdiff_t jobs, std::latch& all_running, std::latch& release, OneshotSender<int> tx) -> Task<void> {
        // Fan out: each job in a task of its own, counted back over a oneshot chain.
        std::vector<OneshotReceiver<int>> done;
        for (std::ptrdiff_t i = 0; i < jobs; ++i) {
            auto [job_tx, job_rx] = make_oneshot<int>();
            done.push_back(std::move(job_rx));
            spawn([](std::latch& all_running, std::latch& release, OneshotSender<int> job_tx) -> Task<void> {
                auto ran = co_await spawn_blocking([&] {
                    all_running.arrive_and_wait();
                    release.wait();
                });
                job_tx.send(ran ? 1 : 0);
            }(all_running, release, std::move(job_tx)));
        }
        int finished = 0;
        for (auto& job : done)
            finished += (co_await job.recv()).value_or(0);
        tx.send(finished);
    }(jobs, all_running, release, std::move(tx)));

    all_running.wait();
    // Every blocking thread is stuck; tasks still run.
    EXPECT_EQ(block_on(value_after_yield(9)), Result<int>(9));
    release.count_down();
    EXPECT_EQ(rx.blocking_recv(), Result<int>(static_cast<int>(jobs)));
}

TEST(Runtime, SleepForResumesTheTask)
{
    auto result = block_on([]() -> Task<Result<bool>> {
        co_await sleep_for(1ms);
        co_return on_task_thread();
    }());
    EXPECT_EQ(result, Result<bool>(true));
}

Task<int> forever_waiting(OneshotReceiver<int> rx)
{
    // The sender is kept alive by the test and never sends.
    auto value = co_await rx.recv();
    co_return value.value_or(-1);
}

TEST(Runtime, WithTimeoutGivesTheResultWhenTheTaskIsFirst)
{
    // The deadline is far away: if the timer were not cancelled when the task ends, this would hang.
    auto results = block_on([]() -> Task<Result<std::vector<int>>> {
        std::vector<int> values;
        auto quick = co_await with_timeout(value_after_yield(3), 1h);
        values.push_back(CO_TRY(std::move(quick)));
        auto plain = co_await with_timeout([]() -> Task<int> { co_return 4; }(), 1h);
        values.push_back(CO_TRY(plain));
        Result<void> done = co_await with_timeout([]() -> Task<void> { co_await test::yield_now(); }(), 1h);
        if (!done)
            co_return fail(done.error());
        auto error = co_await with_timeout([]() -> Task<Result<int>> { co_return fail("refused"); }(), 1h);
        if (error || error.error().text() != "refused")
            co_return fail("the task's own error was not passed through");
        co_return values;
    }());
    ASSERT_TRUE(results) << results.error().text();
    EXPECT_EQ(*results, (std::vector<int> { 3, 4 }));
}

TEST(Runtime, WithTimeoutCancelsATaskThatMissesTheDeadline)
{
    auto [tx, rx] = make_oneshot<int>();
    auto result = block_on(with_timeout(forever_waiting(std::move(rx)), 5ms));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(result.error().text(), "timed out after 5 ms");
    // The cancelled task really ended: its receiver is gone.
    EXPECT_TRUE(tx.is_closed());
}

TEST(Runtime, WithTimeoutPassesAnExceptionThroughWithoutWaitingForTheDeadline)
{
    auto caught = block_on([]() -> Task<Result<std::string>> {
        try {
            co_await with_timeout(throws_runtime_error("parse error"), 1h);
        } catch (const std::runtime_error& error) {
            co_return std::string(error.what());
        }
        co_return fail("no exception");
    }());
    EXPECT_EQ(caught, Result<std::string>("parse error"));
}

TEST(Runtime, WithTimeoutCancelledFromOutsideGivesTheTasksOwnOutcome)
{
    // The outer deadline cancels the inner race, its timer included: that is no deadline of the inner one, whose
    // result must be what the cancelled task made of it (-1), not a timeout of its own. The task is slow to stop,
    // so that the inner timer's cancelled wait ends first.
    auto [tx, rx] = make_oneshot<int>();
    std::optional<Result<int>> inner;
    auto slow_to_stop = [](OneshotReceiver<int> rx) -> Task<int> {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto value = co_await rx.recv();
        co_await test::yield_now();
        co_await test::yield_now();
        co_return value.value_or(-1);
    };
    auto outer = block_on(with_timeout(
        [](Task<int> task, std::optional<Result<int>>& inner) -> Task<void> {
            inner = co_await with_timeout(std::move(task), 1h);
        }(slow_to_stop(std::move(rx)), inner),
        5ms));
    ASSERT_FALSE(outer);
    EXPECT_EQ(outer.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(outer.error().text(), "timed out after 5 ms");
    EXPECT_EQ(inner, std::optional<Result<int>>(Result<int>(-1)));
    EXPECT_TRUE(tx.is_closed());
}

TEST(Runtime, WithTimeoutWorksInACoroutineStartedWithoutAStrand)
{
    auto [tx, rx] = make_oneshot<int>();
    auto future = boost::asio::co_spawn(
        task_executor(),
        [](OneshotReceiver<int> rx) -> Task<std::pair<Result<int>, Result<int>>> {
            auto quick = co_await with_timeout(value_after_yield(8), 1h);
            auto late = co_await with_timeout(forever_waiting(std::move(rx)), 5ms);
            co_return std::pair { quick, late };
        }(std::move(rx)),
        boost::asio::use_future);
    auto [quick, late] = future.get();
    EXPECT_EQ(quick, Result<int>(8));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), ErrorKind::Timeout);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Runtime, ReporterCanBeReplacedAndRestored)
{
    auto first = std::make_shared<std::vector<std::string>>();
    auto previous = set_unhandled_exception_reporter([first](std::string_view what) { first->emplace_back(what); });
    report_unhandled_exception(std::make_exception_ptr(std::logic_error("one")));
    auto mine = set_unhandled_exception_reporter(std::move(previous));
    ASSERT_TRUE(mine);
    mine("two");
    EXPECT_EQ(*first, (std::vector<std::string> { "one", "two" }));
}

} // namespace
} // namespace zelvo::core
