/*
 * Tests the Watch cell and its receivers. set() stores a value and advances a version only when
 * the new value differs from the old one. subscribe() hands out a WatchReceiver that waits with
 * changed() and reads with borrow_and_update(), which records the version it has seen. Waiters run
 * as spawned Tasks and report what they read over a channel, and the test collects those reports
 * with block_on. waiting_receivers() lets a test hold off until every task is parked. Closing is
 * tested by destroying Watch handles kept in std::optional; a copy keeps the receivers waiting
 * until the last handle is gone.
 */
#include "core/watch.h"

#include "core/async_test_support.h"
#include "core/channel.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;

TEST(Watch, VersionAdvancesOnRealChangesOnly)
{
    // changed is what set() must return, and version is what version() must read afterwards.
    struct Step {
        std::string value;
        bool changed;
        std::uint64_t version;
    };
    // Traced from "offline" at version 0: setting "offline" again returns false and stays at 0.
    // "online" gives true and 1, and repeating it gives false and 1. The empty string is a
    // distinct value, so it advances to 3, and repeating it does not.
    const Step steps[] = {
        { "offline", false, 0 },
        { "online", true, 1 },
        { "online", false, 1 },
        { "offline", true, 2 },
        { "", true, 3 },
        { "", false, 3 },
    };
    Watch<std::string> status("offline");
    EXPECT_EQ(status.version(), 0u);
    for (const auto& step : steps) {
        EXPECT_EQ(status.set(step.value), step.changed) << "set(\"" << step.value << "\")";
        EXPECT_EQ(status.version(), step.version) << "set(\"" << step.value << "\")";
        EXPECT_EQ(status.get(), step.value);
    }
}

// Each observer task waits for one change and reports the value it then reads.
Task<void> observe_once(WatchReceiver<int> receiver, ChannelSender<Result<int>> report)
{
    // Succeeds once a version newer than the receiver's is available, and fails, with Closed in
    // the tests below, once every sender is gone.
    auto changed = co_await receiver.changed();
    // Starts as a failure so that both branches assign it. Whichever outcome the wait has is then
    // reported, so a closed cell shows up as a report rather than a hang.
    Result<int> seen = fail(Error());
    if (changed)
        seen = receiver.borrow_and_update();
    else
        seen = fail(changed.error());
    co_await report.send(std::move(seen));
}

TEST(Watch, OneChangeWakesEveryWaitingReceiver)
{
    constexpr int observers = 8;
    Watch<int> cell(0);
    auto [tx, rx] = make_channel<Result<int>>(observers);
    for (int i = 0; i < observers; ++i)
        spawn(observe_once(cell.subscribe(), tx));
    // Waits until all eight tasks are parked inside changed(). The check below, that an unchanged
    // set wakes nobody, only means something once they are all waiting.
    test::wait_until([&] { return cell.waiting_receivers() == observers; });

    // Setting the same value wakes nobody.
    EXPECT_FALSE(cell.set(0));
    EXPECT_EQ(cell.waiting_receivers(), static_cast<std::size_t>(observers));

    EXPECT_TRUE(cell.set(5));
    // Collects one report per observer. CO_TRY turns a failed receive, or a report carrying an
    // error, into an error for the whole result, and that error's text is printed on failure.
    auto seen = block_on([](ChannelReceiver<Result<int>>& rx) -> Task<Result<std::vector<int>>> {
        std::vector<int> values;
        for (int i = 0; i < observers; ++i) {
            auto received = co_await rx.recv();
            auto report = CO_TRY(std::move(received));
            values.push_back(CO_TRY(std::move(report)));
        }
        co_return values;
    }(rx));
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(*seen, std::vector<int>(observers, 5));
}

TEST(Watch, ReceiversSeeClosedWhenTheLastSenderIsGone)
{
    // Held in optionals so each handle can be destroyed at a chosen point. second is a copy of
    // first.
    std::optional<Watch<int>> first(std::in_place, 1);
    std::optional<Watch<int>> second(*first);
    auto [tx, rx] = make_channel<Result<int>>(2);
    spawn(observe_once(first->subscribe(), tx));
    spawn(observe_once(first->subscribe(), tx));
    test::wait_until([&] { return first->waiting_receivers() == 2; });

    first.reset();
    // Another handle still exists: the receivers keep waiting.
    EXPECT_EQ(second->waiting_receivers(), 2u);
    second.reset();

    // The outer Result is the channel delivery and must succeed; the inner one is the observer's
    // wait and must have failed with Closed.
    for (int i = 0; i < 2; ++i) {
        auto report = block_on(rx.recv());
        ASSERT_TRUE(report);
        ASSERT_FALSE(*report);
        EXPECT_EQ(report->error().kind(), ErrorKind::Closed);
    }
}

TEST(Watch, AnUnseenChangeIsReportedBeforeClosed)
{
    std::optional<Watch<int>> cell(std::in_place, 1);
    auto receiver = cell->subscribe();
    cell->set(2);
    cell.reset();
    // Version 1 is newer than the receiver's version 0, so this wait succeeds even though the cell
    // is already gone. Only the following wait reports Closed.
    EXPECT_TRUE(block_on(receiver.changed()));
    EXPECT_EQ(receiver.borrow_and_update(), 2);
    auto after = block_on(receiver.changed());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), ErrorKind::Closed);
}

TEST(Watch, AReceiverThatMissedSeveralChangesSeesTheLatestOnce)
{
    Watch<int> cell(0);
    auto receiver = cell.subscribe();
    // A fresh receiver starts at the cell's current version, so nothing is pending yet.
    EXPECT_FALSE(receiver.has_changed());
    for (int value : { 1, 2, 3 })
        cell.set(value);
    EXPECT_TRUE(receiver.has_changed());

    EXPECT_TRUE(block_on(receiver.changed()));
    // The three sets advanced the version to 3. One wait and one read deliver only the latest
    // value, and seen_version catches up to 3.
    EXPECT_EQ(receiver.borrow_and_update(), 3);
    EXPECT_EQ(receiver.seen_version(), 3u);
    EXPECT_FALSE(receiver.has_changed());

    // Nothing newer: the next wait does not complete on its own.
    auto waited = block_on(with_timeout(receiver.changed(), 5ms));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), ErrorKind::Timeout);
    // The abandoned wait must have been withdrawn; a leftover entry would still count here.
    EXPECT_EQ(cell.waiting_receivers(), 0u); // the cancelled wait was withdrawn

    // And a later change is still seen.
    cell.set(4);
    EXPECT_TRUE(block_on(receiver.changed()));
    EXPECT_EQ(receiver.borrow_and_update(), 4);
}

TEST(Watch, ReceiversOnManyThreadsFollowAStreamOfChanges)
{
    // Observers never miss the final value, however the changes interleave with their waits.
    constexpr int observers = 6;
    constexpr int last = 300;
    Watch<int> cell(0);
    auto [tx, rx] = make_channel<Result<int>>(observers);
    for (int i = 0; i < observers; ++i) {
        spawn([](WatchReceiver<int> receiver, ChannelSender<Result<int>> report) -> Task<void> {
            int seen = 0;
            // A receiver may skip values, because it only ever reads the newest one. It loops
            // until it reads last, and reports a failure if a value ever goes back below one it
            // has already read.
            while (seen != last) {
                auto changed = co_await receiver.changed();
                if (!changed) {
                    co_await report.send(fail(changed.error()));
                    co_return;
                }
                int value = receiver.borrow_and_update();
                if (value < seen) {
                    co_await report.send(fail("went backwards"));
                    co_return;
                }
                seen = value;
            }
            co_await report.send(seen);
        }(cell.subscribe(), tx));
    }
    // The values are set from this thread while the observers run. Each observer must still end on
    // 300.
    for (int value = 1; value <= last; ++value)
        cell.set(value);
    for (int i = 0; i < observers; ++i) {
        auto report = block_on(rx.recv());
        ASSERT_TRUE(report);
        EXPECT_EQ(*report, Result<int>(last));
    }
}

} // namespace
} // namespace zelvo::core
