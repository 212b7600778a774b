/*
 * Checks that work reaching an owner through its Lifetime runs only while the owner exists.
 * `handle().run` reports whether it ran, and callbacks from `bind()` do nothing once the owner has
 * ended. The `Owner` fixture records notes that arrive through its bound callback. The cases cover
 * work before and after the end, a handle with no owner, an end that must wait for a callback
 * running on another thread, an end started from inside the owner's own callback, and many threads
 * sharing one bound callback.
 */
#include "core/lifetime.h"

#include "core/async_test_support.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

// An owner that dies before the process, with work that reaches it through its lifetime.
class Owner {
public:
    void note(std::string what) { m_seen.push_back(std::move(what)); }
    const std::vector<std::string>& seen() const { return m_seen; }
    LifetimeHandle handle() const { return m_lifetime.handle(); }
    auto callback()
    {
        // The bound callback captures `this`, so it may call `note` only while the owner lives;
        // the cases show a call after the end does nothing.
        return m_lifetime.bind([this](std::string what) { note(std::move(what)); });
    }

private:
    std::vector<std::string> m_seen;
    // Declared last, so it is destroyed first. Its end, which the threaded test shows waits for a
    // running callback, therefore finishes before `m_seen` is destroyed.
    Lifetime m_lifetime;
};

TEST(Lifetime, WorkRunsWhileTheOwnerLivesAndNeverAfter)
{
    enum class Through { Run, Bind };
    struct Case {
        const char* name;
        Through through;
        bool owner_ended;
        bool runs;
    };
    const Case cases[] = {
        { .name = "run before the end", .through = Through::Run, .owner_ended = false, .runs = true },
        { .name = "run after the end", .through = Through::Run, .owner_ended = true, .runs = false },
        { .name = "bound callback before the end", .through = Through::Bind, .owner_ended = false, .runs = true },
        { .name = "bound callback after the end", .through = Through::Bind, .owner_ended = true, .runs = false },
    };
    for (const auto& c : cases) {
        auto owner = std::make_unique<Owner>();
        // The handle and the callback are taken before any reset, so both outlive the owner in the
        // cases where it ends.
        auto handle = owner->handle();
        auto callback = owner->callback();
        bool ran = false;
        std::vector<std::string> seen;
        if (c.owner_ended)
            owner.reset();
        if (c.through == Through::Run) {
            // The work reads `owner->seen()` and would touch a null owner, so in the ended cases
            // it must not run at all.
            bool reported = handle.run([&] {
                ran = true;
                seen = owner->seen();
            });
            EXPECT_EQ(reported, c.runs) << c.name;
        } else {
            callback("posted");
            if (owner) {
                seen = owner->seen();
                // A bound callback returns nothing, so whether it ran is judged by whether its
                // note reached the owner.
                ran = !seen.empty();
            }
        }
        EXPECT_EQ(ran, c.runs) << c.name;
        EXPECT_EQ(handle.alive(), !c.owner_ended) << c.name;
        if (c.through == Through::Bind && c.runs) {
            EXPECT_EQ(seen, std::vector<std::string> { "posted" }) << c.name;
        }
    }
}

TEST(Lifetime, AHandleOfNoOwnerRunsNothing)
{
    LifetimeHandle none;
    bool ran = false;
    EXPECT_FALSE(none.run([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(none.alive());
}

TEST(Lifetime, TheOwnerDoesNotEndWhileACallbackRunsOnAnotherThread)
{
    auto owner = std::make_unique<Owner>();
    // The owner's `unique_ptr` is reset on the ending thread, so the callback reaches the object
    // through this copied pointer.
    Owner* raw = owner.get();
    auto handle = owner->handle();
    std::atomic<bool> entered { false };
    std::atomic<bool> owner_gone { false };
    std::thread worker([&] {
        handle.run([&] {
            entered.store(true);
            // Stay inside until the owner's end has begun (it is marked before the wait), then give an end that
            // does not wait every chance to finish before touching the owner, which must still be whole.
            test::wait_until([&] { return !handle.alive(); });
            for (int i = 0; i < 10'000 && !owner_gone.load(); ++i)
                std::this_thread::yield();
            EXPECT_FALSE(owner_gone.load()) << "the owner ended while its callback ran";
            raw->note("late but safe");
            EXPECT_EQ(raw->seen().size(), 1u);
        });
    });
    // The end must start only after the callback is inside `run`; an earlier end would make `run`
    // refuse the work.
    test::wait_until([&] { return entered.load(); });
    std::thread ender([&] {
        owner.reset();
        owner_gone.store(true);
    });
    ender.join();
    worker.join();
    EXPECT_FALSE(handle.run([] { ADD_FAILURE() << "ran after the owner's end"; }));
}

TEST(Lifetime, AnOwnerEndedFromItsOwnCallbackEndsAtOnce)
{
    // The last reference dropped inside the owner's own callback: waiting for that callback would never end.
    auto owner = std::make_unique<Owner>();
    auto handle = owner->handle();
    // Here the end runs inside the owner's own callback, so waiting for that callback would never
    // finish; the end must complete at once.
    bool ran = handle.run([&] { owner.reset(); });
    EXPECT_TRUE(ran);
    EXPECT_EQ(owner, nullptr);
    EXPECT_FALSE(handle.alive());
}

TEST(Lifetime, BoundCallbacksFromManyThreadsAllRunBeforeTheEnd)
{
    constexpr int kThreads = 4;
    constexpr int kCalls = 2'000;
    std::atomic<int> ran { 0 };
    // Kept in an optional so the lifetime can end while copies of the bound callback are still
    // held.
    std::optional<Lifetime> lifetime;
    lifetime.emplace();
    auto count = lifetime->bind([&] { ++ran; });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([count]() mutable {
            for (int i = 0; i < kCalls; ++i)
                count();
        });
    for (auto& thread : threads)
        thread.join();
    lifetime.reset();
    // After the end this call does nothing, so the count stays at exactly 4 × 2000 = 8000.
    count();
    EXPECT_EQ(ran.load(), kThreads * kCalls);
}

} // namespace
} // namespace zelvo::core
