/*
 * Tests the broadcast channel that carries OAuth redirect URLs to receivers. Each test builds its
 * own channel with kOauthCallbackCapacity, subscribes receivers, publishes redirects and reads
 * them back with the receive coroutine, run to the end by block_on. Results are compared as lists
 * of text, so a lag error and URLs can share one expected vector.
 */
#include "oauth/callback_channel.h"

#include "core/async_test_support.h"
#include "core/url.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::oauth {
namespace {

using core::block_on;
using core::Task;

boost::urls::url redirect(int n)
{
    // Each n gives a different code, so the order of delivery shows in the received URLs.
    return core::parse_absolute_url("korvan-zelvo://oauth/callback?code=c" + std::to_string(n) + "&state=s").value();
}

// The next `count` results of a receiver, as texts: the URL, or "error: <text>".
Task<Result<std::vector<std::string>>> receive(OauthCallbackReceiver& receiver, std::size_t count)
{
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < count; ++i) {
        auto next = co_await receiver.recv();
        // An error does not end the loop; its text takes that slot in the list, just as the lag
        // report does.
        seen.push_back(next ? std::string(next->buffer()) : "error: " + next.error().text());
    }
    co_return seen;
}

TEST(OauthCallbackChannel, IsOneProcessWideChannelWithRoomForSixteen)
{
    // Both calls return the same address, so every caller shares one channel.
    EXPECT_EQ(&oauth_callback_channel(), &oauth_callback_channel());
    EXPECT_EQ(oauth_callback_channel().capacity(), 16u);
}

TEST(OauthCallbackChannel, PublishingWithoutReceiversDropsTheRedirectSilently)
{
    OauthCallbackChannel channel(kOauthCallbackCapacity);
    // Publishing with no receivers neither fails nor keeps the redirect: a receiver subscribed
    // afterwards gets only redirect 2.
    channel.publish(redirect(1));
    EXPECT_EQ(channel.receiver_count(), 0u);
    // A receiver that subscribes later sees only what comes after it.
    auto receiver = channel.subscribe();
    channel.publish(redirect(2));
    EXPECT_EQ(block_on(receive(receiver, 1)),
        Result<std::vector<std::string>>(std::vector<std::string> { std::string(redirect(2).buffer()) }));
}

TEST(OauthCallbackChannel, EveryReceiverGetsItsOwnCopyInOrder)
{
    OauthCallbackChannel channel(kOauthCallbackCapacity);
    auto first = channel.subscribe();
    auto second = channel.subscribe();
    EXPECT_EQ(channel.receiver_count(), 2u);
    for (int n = 1; n <= 3; ++n)
        channel.publish(redirect(n));
    std::vector<std::string> expected;
    for (int n = 1; n <= 3; ++n)
        expected.emplace_back(redirect(n).buffer());
    EXPECT_EQ(block_on(receive(first, 3)), Result<std::vector<std::string>>(expected));
    EXPECT_EQ(block_on(receive(second, 3)), Result<std::vector<std::string>>(expected));
}

TEST(OauthCallbackChannel, AReceiverThatFallsBehindLosesItsOldestAndIsToldHowMany)
{
    OauthCallbackChannel channel(kOauthCallbackCapacity);
    auto slow = channel.subscribe();
    // Eighteen redirects into room for sixteen drop the two oldest, so the first recv reports
    // "missed 2 messages" and the next ones return redirects 3 to 18 in order.
    for (int n = 1; n <= 18; ++n)
        channel.publish(redirect(n));
    std::vector<std::string> expected { "error: missed 2 messages" };
    for (int n = 3; n <= 18; ++n)
        expected.emplace_back(redirect(n).buffer());
    EXPECT_EQ(block_on(receive(slow, expected.size())), Result<std::vector<std::string>>(expected));
}

TEST(OauthCallbackChannel, AWaitingReceiverIsWokenByAPublishFromAnotherThread)
{
    OauthCallbackChannel channel(kOauthCallbackCapacity);
    auto receiver = channel.subscribe();
    std::promise<Result<std::vector<std::string>>> received;
    core::spawn(
        [](OauthCallbackReceiver& receiver, std::promise<Result<std::vector<std::string>>>& received) -> Task<void> {
            received.set_value(co_await receive(receiver, 1));
        }(receiver, received));
    // Waiting until the coroutine is parked in recv makes the publish hit a waiting receiver, not
    // one that finds the message already queued.
    core::test::wait_until([&] { return channel.waiting_receivers() == 1; });
    // Publishing from another thread, joined at once, checks that the wake-up reaches a receiver
    // waiting elsewhere.
    std::thread([&] { channel.publish(redirect(7)); }).join();
    EXPECT_EQ(received.get_future().get(),
        Result<std::vector<std::string>>(std::vector<std::string> { std::string(redirect(7).buffer()) }));
}

TEST(OauthCallbackChannel, ADroppedReceiverNoLongerCounts)
{
    OauthCallbackChannel channel(kOauthCallbackCapacity);
    {
        auto receiver = channel.subscribe();
        EXPECT_EQ(channel.receiver_count(), 1u);
    }
    // Destroying a receiver unsubscribes it, and publishing afterwards leaves the count at zero.
    EXPECT_EQ(channel.receiver_count(), 0u);
    channel.publish(redirect(1));
    EXPECT_EQ(channel.receiver_count(), 0u);
}

} // namespace
} // namespace zelvo::oauth
