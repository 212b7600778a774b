#include "core/async_mutex.h"

#include "core/async_test_support.h"
#include "core/channel.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, TasksIncrementingUnderTheLockGiveExactTotals)
{
    constexpr int tasks = 16;
    constexpr int rounds = 200;
    AsyncMutex mutex;
    long counter = 0; // deliberately not atomic: only the lock protects it
    std::atomic<int> inside { 0 };
    std::atomic<bool> overlapped { false };
    auto [tx, rx] = make_channel<int>(tasks);
    for (int t = 0; t < tasks; ++t) {
        spawn([](AsyncMutex& mutex, long& counter, std::atomic<int>& inside, std::atomic<bool>& overlapped,
                  ChannelSender<int> done) -> Task<void> {
            for (int r = 0; r < rounds; ++r) {
                auto guard = co_await mutex.lock();
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                long seen = counter;
                co_await test::yield_now(); // hold the lock across an await, letting others try to get in
                counter = seen + 1;
                inside.fetch_sub(1);
            }
            co_await done.send(1);
        }(mutex, counter, inside, overlapped, tx));
    }
    for (int t = 0; t < tasks; ++t)
        ASSERT_TRUE(block_on(rx.recv()));
    EXPECT_EQ(counter, static_cast<long>(tasks) * rounds);
    EXPECT_FALSE(overlapped);
}

TEST(AsyncMutex, TryLockAndGuardOwnership)
{
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->owns_lock());
    EXPECT_FALSE(mutex.try_lock());

    AsyncMutexGuard moved = std::move(*held);
    EXPECT_FALSE(held->owns_lock());
    EXPECT_FALSE(mutex.try_lock());
    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());

    auto again = mutex.try_lock();
    EXPECT_TRUE(again);
}

// Taking a free mutex is no wait: the task goes on where it is (here, started on this thread by spawn_here, it
// ends before spawn_here returns), instead of being moved to another thread.
TEST(AsyncMutex, AFreeMutexIsTakenWithoutSuspendingTheTask)
{
    AsyncMutex mutex;
    bool locked_here = false;
    spawn_here([](AsyncMutex& mutex, bool& locked_here) -> Task<void> {
        auto caller = std::this_thread::get_id();
        auto guard = co_await mutex.lock();
        locked_here = guard.owns_lock() && std::this_thread::get_id() == caller;
    }(mutex, locked_here));
    EXPECT_TRUE(locked_here);
    EXPECT_TRUE(mutex.try_lock()) << "the guard was released when the task ended";
}

TEST(AsyncMutex, UnlockHandsTheMutexToAWaitingTask)
{
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    auto [tx, rx] = make_channel<int>(1);
    spawn([](AsyncMutex& mutex, ChannelSender<int> done) -> Task<void> {
        auto guard = co_await mutex.lock();
        co_await done.send(1);
    }(mutex, tx));
    held.reset(); // the waiting task, if already waiting, gets the mutex straight away
    EXPECT_EQ(block_on(rx.recv()), Result<int>(1));
}

TEST(AsyncMutex, ACancelledLockNeverTakesTheMutex)
{
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    auto timed_out = block_on(with_timeout(mutex.lock(), 5ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::Timeout);
    // Releasing must not hand the mutex to the cancelled waiter: it is free again afterwards.
    held.reset();
    auto locked = block_on([](AsyncMutex& mutex) -> Task<Result<bool>> {
        auto guard = co_await mutex.lock();
        co_return guard.owns_lock();
    }(mutex));
    EXPECT_EQ(locked, Result<bool>(true));
    EXPECT_TRUE(mutex.try_lock());
}

} // namespace
} // namespace zelvo::core
