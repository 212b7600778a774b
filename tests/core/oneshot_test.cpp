/*
 * These tests check the single-value channel that make_oneshot builds as a sender and receiver
 * pair. Values are sent from a task to a plain thread and from a plain thread to a task, including
 * a move-only value. Dropping the sender in three ways is tried with both the awaiting and the
 * blocking receive. A spent sender or a gone receiver refuses a second send. A blocking receive on
 * a task thread is refused, and a timed-out receive takes nothing, so the value can still be
 * received afterwards.
 */
#include "core/oneshot.h"

#include "core/async_test_support.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversTheValueAcrossThreads)
{
    // Sent from a task, received on a plain thread.
    {
        auto [tx, rx] = make_oneshot<std::string>();
        // The sender moves into the task frame, and the yield puts the send after the task's first
        // resumption.
        spawn([](OneshotSender<std::string> tx) -> Task<void> {
            co_await test::yield_now();
            EXPECT_TRUE(tx.send("settings"));
        }(std::move(tx)));
        EXPECT_EQ(rx.blocking_recv(), Result<std::string>("settings"));
    }
    // Sent from a plain thread, received in a task; move-only values are fine.
    {
        auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
        // The lambda owns the moved sender, and mutable lets it call send on that copy.
        std::thread sender([tx = std::move(tx)]() mutable { tx.send(std::make_unique<int>(11)); });
        // The receive runs as a task while the plain thread sends, and the thread is joined only
        // after the value is in.
        auto received = block_on(rx.recv());
        sender.join();
        ASSERT_TRUE(received);
        EXPECT_EQ(**received, 11);
    }
}

TEST(Oneshot, DroppedSenderIsSeenAsClosed)
{
    enum class Receive { Awaiting, Blocking };
    enum class Drop { BeforeReceiving, FromAnotherThread, ByMovingOver };
    for (auto receive : { Receive::Awaiting, Receive::Blocking }) {
        for (auto drop : { Drop::BeforeReceiving, Drop::FromAnotherThread, Drop::ByMovingOver }) {
            auto [tx, rx] = make_oneshot<int>();
            std::thread dropper;
            if (drop == Drop::BeforeReceiving) {
                // gone is destroyed at the end of this branch, so the sender is dropped before any
                // receive starts.
                auto gone = std::move(tx);
            } else if (drop == Drop::FromAnotherThread) {
                // The thread destroys its captured sender when it ends, which may happen while the
                // receive is already waiting.
                dropper = std::thread([tx = std::move(tx)] {});
            } else {
                auto [other_tx, other_rx] = make_oneshot<int>();
                tx = std::move(other_tx); // the first sender is dropped by the assignment
            }
            auto result = receive == Receive::Awaiting ? block_on(rx.recv()) : rx.blocking_recv();
            if (dropper.joinable())
                dropper.join();
            ASSERT_FALSE(result) << static_cast<int>(receive) << "/" << static_cast<int>(drop);
            EXPECT_EQ(result.error().kind(), ErrorKind::Closed);
            EXPECT_EQ(result.error().text(), "the other side was dropped");
        }
    }
}

TEST(Oneshot, SendingToAGoneReceiverOrTwiceReturnsFalse)
{
    {
        auto [tx, rx] = make_oneshot<int>();
        EXPECT_FALSE(tx.is_closed());
        {
            // Destroying gone at the end of this block drops the receiver.
            auto gone = std::move(rx);
        }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        EXPECT_TRUE(tx.send(1));
        // A successful send also makes is_closed true, although the receiver is still alive.
        EXPECT_TRUE(tx.is_closed()); // spent
        EXPECT_FALSE(tx.send(2));
        EXPECT_EQ(rx.blocking_recv(), Result<int>(1));
        // The one value has been taken; there is nothing more to wait for.
        EXPECT_EQ(rx.blocking_recv().error().kind(), ErrorKind::Closed);
    }
}

TEST(Oneshot, BlockingRecvIsRefusedOnATaskThread)
{
    auto [tx, rx] = make_oneshot<int>();
    auto result = block_on([](OneshotReceiver<int>& rx) -> Task<Result<int>> { co_return rx.blocking_recv(); }(rx));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
    // The refused call took nothing: the value still arrives.
    tx.send(4);
    EXPECT_EQ(rx.blocking_recv(), Result<int>(4));
}

TEST(Oneshot, ACancelledRecvLeavesTheValueForTheNextOne)
{
    auto [tx, rx] = make_oneshot<int>();
    auto timed_out = block_on(with_timeout(rx.recv(), 5ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::Timeout);
    // The timeout cancelled only the wait, so the channel stays open for the send.
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send(6));
    EXPECT_EQ(block_on(rx.recv()), Result<int>(6));
}

} // namespace
} // namespace zelvo::core
