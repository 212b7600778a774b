/*
 * Tests the update flag kept by UpdateState: of many threads calling try_begin_update at once
 * exactly one succeeds, the flag stays held until end_update, and require_update's mark outlives
 * the release.
 */
#include "updater/update_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace zelvo::updater {
namespace {

TEST(UpdateState, OfManySimultaneousStartersExactlyOneWinsUntilItEnds)
{
    UpdateState state;
    for (int round = 0; round < 50; ++round) {
        constexpr int kThreads = 8;
        std::atomic<int> winners { 0 };
        // Every thread waits here so the calls to try_begin_update overlap, making each round a
        // real race.
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (state.try_begin_update())
                    ++winners;
            });
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        EXPECT_TRUE(state.update_in_progress.load());
        EXPECT_FALSE(state.try_begin_update());
        // Releasing the flag lets the next round start from a free state.
        state.end_update();
    }
}

TEST(UpdateState, RequiredIsSetOnceAndStaysSetAcrossChecks)
{
    UpdateState state;
    EXPECT_FALSE(state.is_update_required());
    ASSERT_TRUE(state.try_begin_update());
    state.require_update();
    // Ending the check frees the flag but must leave the required mark set.
    state.end_update();
    EXPECT_TRUE(state.is_update_required());
    EXPECT_FALSE(state.update_in_progress.load());
}

} // namespace
} // namespace zelvo::updater
