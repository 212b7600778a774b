/*
 * Tests the bounded channel: capacity limits on try_send, sends that wait for room, delivery
 * order, and what each side sees when the other goes away. It also checks that a cancelled send or
 * recv leaves the queue as it was. Each test makes a sender and receiver pair with make_channel,
 * feeds it from spawned tasks or direct try_send calls, and reads it back through drain or
 * block_on. drain returns the items together with the error that ended the stream, so tests check
 * both the order and that the end was Closed once every sender was gone.
 */
#include "core/channel.h"

#include "core/async_test_support.h"
#include "core/oneshot.h"

#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;

// Receives until Closed (or another error) and returns what arrived, then the error that ended it.
Task<Result<std::pair<std::vector<int>, Error>>> drain(ChannelReceiver<int>& rx)
{
    std::vector<int> items;
    for (;;) {
        // An error result ends the loop, and the items gathered so far are returned alongside it
        // rather than discarded.
        auto item = co_await rx.recv();
        if (!item)
            co_return std::pair { items, item.error() };
        items.push_back(*item);
    }
}

TEST(Channel, TrySendRespectsTheCapacity)
{
    // Capacity 0 is included: even the first try_send is expected to fail, so such a channel
    // buffers nothing.
    for (std::size_t capacity : { 0u, 1u, 3u }) {
        auto [tx, rx] = make_channel<int>(capacity);
        for (std::size_t i = 0; i < capacity; ++i)
            EXPECT_TRUE(tx.try_send(static_cast<int>(i))) << "capacity " << capacity;
        auto full = tx.try_send(99);
        ASSERT_FALSE(full) << "capacity " << capacity;
        EXPECT_EQ(full.error(), Error::message("channel full"));
        if (capacity == 0)
            continue;
        // Taking one item makes room for exactly one more.
        EXPECT_EQ(block_on(rx.recv()), Result<int>(0));
        EXPECT_TRUE(tx.try_send(100));
        EXPECT_FALSE(tx.try_send(101));
    }
}

TEST(Channel, SendWaitsWhileFullAndOrderIsKept)
{
    for (std::size_t capacity : { 0u, 1u, 4u }) {
        auto [tx, rx] = make_channel<int>(capacity);
        // 500 items against small capacities make the producer wait for room many times, and the
        // in-order check then covers every resumption.
        constexpr int count = 500;
        // The sender is moved into the task, so the last sender is dropped when the loop ends and
        // drain then sees Closed; a failed send ends the producer early.
        spawn([](ChannelSender<int> tx) -> Task<void> {
            for (int i = 0; i < count; ++i)
                if (!co_await tx.send(i))
                    co_return;
        }(std::move(tx)));
        auto drained = block_on(drain(rx));
        ASSERT_TRUE(drained);
        std::vector<int> expected(count);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(drained->first, expected) << "capacity " << capacity;
        EXPECT_EQ(drained->second.kind(), ErrorKind::Closed);
    }
}

TEST(Channel, ItemsAcceptedBeforeTheSendersLeaveAreStillReceived)
{
    auto [tx, rx] = make_channel<int>(3);
    // A second handle to the same channel; the expected end is Closed only after both handles are
    // gone.
    auto second = tx;
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(second.try_send(2));
    // A fourth item waits for room in a task whose sender handle is already gone.
    spawn([](ChannelSender<int> tx) -> Task<void> {
        // With 1 and 2 queued, 3 still fits at capacity 3, while 4 must wait until drain takes an
        // item.
        if (tx.try_send(3))
            co_await tx.send(4);
    }(std::move(second)));
    {
        // Moving into a scoped local drops the original sender at the closing brace, leaving only
        // the task's handle.
        auto gone = std::move(tx);
    }
    auto drained = block_on(drain(rx));
    ASSERT_TRUE(drained);
    // The waiting item 4 is expected before Closed, even though its sender finished only after the
    // other handle was gone.
    EXPECT_EQ(drained->first, (std::vector<int> { 1, 2, 3, 4 }));
    EXPECT_EQ(drained->second.kind(), ErrorKind::Closed);
}

TEST(Channel, SendingToAGoneReceiverIsClosed)
{
    auto [tx, rx] = make_channel<std::string>(1);
    // Capacity 1 is now full, so the spawned send has to wait.
    EXPECT_TRUE(tx.try_send("queued"));
    // This send waits for room when the receiver goes away.
    auto [done_tx, done_rx] = make_oneshot<Result<void>>();
    spawn([](ChannelSender<std::string> tx, OneshotSender<Result<void>> done) -> Task<void> {
        // The waiting send's result comes back through the oneshot, because nothing collects the
        // spawned task's own result.
        done.send(co_await tx.send("waiting"));
    }(tx, std::move(done_tx)));
    EXPECT_FALSE(tx.is_closed());
    {
        // Dropping the receiver is what must wake the waiting send with an error.
        auto gone = std::move(rx);
    }
    EXPECT_TRUE(tx.is_closed());
    auto waited = done_rx.blocking_recv();
    ASSERT_TRUE(waited);
    struct Case {
        const char* name;
        Result<void> result;
    };
    // The same Closed kind is expected for a send already waiting, a send made after, and
    // try_send.
    const Case cases[] = {
        { "send that was waiting", *waited },
        { "send after", block_on(tx.send("late")) },
        { "try_send after", tx.try_send("late") },
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().kind(), ErrorKind::Closed) << c.name;
    }
}

TEST(Channel, ManyProducersOneConsumerCountsAddUp)
{
    constexpr int producers = 8;
    constexpr int per_producer = 400;
    auto [tx, rx] = make_channel<std::pair<int, int>>(16);
    for (int p = 0; p < producers; ++p) {
        spawn([](int p, ChannelSender<std::pair<int, int>> tx) -> Task<void> {
            for (int i = 0; i < per_producer; ++i)
                if (!co_await tx.send({ p, i }))
                    co_return;
        }(p, tx));
    }
    {
        auto gone = std::move(tx);
    }
    auto counted = block_on([](ChannelReceiver<std::pair<int, int>>& rx) -> Task<Result<std::map<int, int>>> {
        std::map<int, int> next; // per producer: the item expected next, so each producer's order is checked
        for (;;) {
            auto item = co_await rx.recv();
            if (!item)
                co_return item.error().kind() == ErrorKind::Closed ? Result<std::map<int, int>>(next)
                                                                   : fail(item.error());
            auto [p, i] = *item;
            // Each producer sends 0, 1, 2 and so on, so a mismatch means one sender's items
            // arrived out of order.
            if (next[p] != i)
                co_return fail("producer " + std::to_string(p) + " out of order");
            next[p] = i + 1;
        }
    }(rx));
    ASSERT_TRUE(counted) << counted.error().text();
    // Every producer must appear, and its next expected index must equal per_producer, meaning all
    // 400 items arrived.
    ASSERT_EQ(counted->size(), static_cast<std::size_t>(producers));
    for (auto [p, n] : *counted)
        EXPECT_EQ(n, per_producer) << "producer " << p;
}

TEST(Channel, ACancelledSendIsWithdrawnWithItsItem)
{
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    // The queue is full with 1, so send(2) waits until the 5 ms time-out cancels it.
    auto timed_out = block_on(with_timeout(tx.send(2), 5ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(tx.try_send(3).error(), Error::message("channel full"));
    {
        auto gone = std::move(tx);
    }
    auto drained = block_on(drain(rx));
    ASSERT_TRUE(drained);
    // Only 1 arrives, and the try_send above was still refused: the cancelled send neither took
    // the slot nor left item 2 behind.
    EXPECT_EQ(drained->first, (std::vector<int> { 1 }));
}

TEST(Channel, ACancelledRecvDoesNotSwallowTheNextItem)
{
    auto [tx, rx] = make_channel<int>(1);
    // Nothing is queued, so this recv waits until the time-out cancels it; the 7 sent next must
    // reach the following recv.
    auto timed_out = block_on(with_timeout(rx.recv(), 5ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::Timeout);
    EXPECT_TRUE(tx.try_send(7));
    EXPECT_EQ(block_on(rx.recv()), Result<int>(7));
}

} // namespace
} // namespace zelvo::core
