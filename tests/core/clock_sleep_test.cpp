// Sleeping on an injected clock: the fake clock wakes sleepers when advanced, cancellation withdraws the alarm,
// and the system clock's form is an ordinary timer.

#include "core/clock_sleep.h"

#include "core/async_test_support.h"
#include "core/oneshot.h"

#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Runs `task` as a task of its own; the receiver gets its outcome.
template <class T> OneshotReceiver<T> start(Task<T> task)
{
    auto [tx, rx] = make_oneshot<T>();
    spawn([](Task<T> task, OneshotSender<T> tx) -> Task<void> { tx.send(co_await std::move(task)); }(
                                                    std::move(task), std::move(tx)));
    return std::move(rx);
}

// Blocks until the sleep started by start() has ended, and tells whether it ended by reaching its deadline.
bool woke(OneshotReceiver<Result<void>>& done)
{
    auto outcome = done.blocking_recv();
    return outcome && *outcome;
}

// The approval pattern: a reply or the deadline, whichever comes first; -1 stands for the deadline.
Task<Result<int>> reply_or_deadline(OneshotReceiver<int> rx, const Clock& clock, std::chrono::seconds limit)
{
    auto first = co_await (rx.recv() || sleep_for(clock, limit));
    if (first.index() == 1) {
        auto slept = std::get<1>(std::move(first));
        if (!slept)
            co_return fail(slept.error());
        co_return -1;
    }
    co_return std::get<0>(std::move(first));
}

TEST(ClockSleep, FakeClockWakesTheSleeperWhenAdvancedPastTheDeadline)
{
    FakeClock clock;
    auto done = start(sleep_for(clock, 120s));
    test::wait_until([&] { return clock.pending_alarms() == 1; });
    clock.advance(119s);
    clock.rewind(30s); // moving back wakes nothing and keeps the deadline
    clock.advance(30s);
    EXPECT_EQ(clock.pending_alarms(), 1u); // 1 s short: still asleep
    clock.advance(1s);
    EXPECT_TRUE(woke(done));
    EXPECT_EQ(clock.pending_alarms(), 0u);
}

TEST(ClockSleep, SleepersWakeByTheirOwnDeadlines)
{
    FakeClock clock;
    const auto start_time = clock.monotonic_now();
    auto late = start(sleep_until(clock, start_time + 30s));
    auto early = start(sleep_for(clock, 10s));
    test::wait_until([&] { return clock.pending_alarms() == 2; });
    clock.advance(15s);
    EXPECT_TRUE(woke(early));
    EXPECT_EQ(clock.pending_alarms(), 1u);
    clock.advance(15s);
    EXPECT_TRUE(woke(late));
}

TEST(ClockSleep, PassedDeadlinesEndAtOnce)
{
    FakeClock clock;
    EXPECT_TRUE(block_on(sleep_for(clock, 0s)));
    EXPECT_TRUE(block_on(sleep_for(clock, -5s)));
    EXPECT_TRUE(block_on(sleep_until(clock, clock.monotonic_now() - 1s)));
    EXPECT_EQ(clock.pending_alarms(), 0u);
}

TEST(ClockSleep, NothingWaitsBeforeTheTaskIsAwaited)
{
    FakeClock clock;
    std::optional<Task<Result<void>>> sleep(sleep_for(clock, 10s));
    clock.advance(60s);
    EXPECT_EQ(clock.pending_alarms(), 0u);
    sleep.reset(); // dropped without being awaited: it never waited
    EXPECT_EQ(clock.pending_alarms(), 0u);

    // The deadline counts from when the wait starts, not from when the task was made.
    auto made_early = sleep_for(clock, 10s);
    clock.advance(60s);
    auto done = start(std::move(made_early));
    test::wait_until([&] { return clock.pending_alarms() == 1; });
    clock.advance(10s);
    EXPECT_TRUE(woke(done));
}

TEST(ClockSleep, CancellationEndsTheSleepAndWithdrawsItsAlarm)
{
    FakeClock clock;
    // with_timeout's own deadline (a real 1 ms timer) cancels a sleep on a clock that never moves.
    auto timed_out = block_on(with_timeout(sleep_for(clock, 1h), 1ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(clock.pending_alarms(), 0u);

    // Inside the cancelled task the sleep ends with Cancelled, as an error value, and the task carries on.
    auto [tx, rx] = make_oneshot<Result<void>>();
    auto outer = block_on(with_timeout(
        [](const Clock& clock, OneshotSender<Result<void>> tx) -> Task<void> {
            tx.send(co_await sleep_for(clock, 1h));
        }(clock, std::move(tx)),
        1ms));
    EXPECT_FALSE(outer);
    auto seen = rx.blocking_recv();
    ASSERT_TRUE(seen);
    ASSERT_FALSE(*seen);
    EXPECT_EQ(seen->error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(clock.pending_alarms(), 0u);
}

TEST(ClockSleep, RacesAReplyWithTheAwaitableOperators)
{
    // The reply comes first: the sleep loses and withdraws its alarm.
    {
        FakeClock clock;
        auto [tx, rx] = make_oneshot<int>();
        tx.send(7);
        EXPECT_EQ(block_on(reply_or_deadline(std::move(rx), clock, 120s)), Result<int>(7));
        EXPECT_EQ(clock.pending_alarms(), 0u);
    }
    // No reply: the deadline ends the race and the receiver's wait is cancelled (the task let go of it).
    {
        FakeClock clock;
        auto [tx, rx] = make_oneshot<int>();
        auto outcome = start(reply_or_deadline(std::move(rx), clock, 120s));
        test::wait_until([&] { return clock.pending_alarms() == 1; });
        clock.advance(120s);
        auto reply = outcome.blocking_recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, Result<int>(-1));
        EXPECT_TRUE(tx.is_closed());
    }
}

TEST(ClockSleep, DestroyingTheFakeClockEndsItsSleepsCancelled)
{
    auto clock = std::make_unique<FakeClock>();
    auto done = start(sleep_for(*clock, 1s));
    test::wait_until([&] { return clock->pending_alarms() == 1; });
    clock.reset();
    auto outcome = done.blocking_recv();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind(), ErrorKind::Cancelled);
}

TEST(ClockSleep, SystemClockSleepsOnATimerAndCanBeCancelled)
{
    EXPECT_TRUE(block_on(sleep_for(system_clock(), 1ms)));
    // A cancelled timer ends at once: with a wait of an hour this would hang otherwise.
    auto timed_out = block_on(with_timeout(sleep_for(system_clock(), 1h), 1ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::Timeout);
}

} // namespace
} // namespace zelvo::core
