#include "core/guarded.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

// Two fields a writer changes together: a reader that can see them apart has reached the state without the lock.
struct Ledger {
    long credits { 0 };
    long debits { 0 };
    std::vector<int> writers;
};

// Writers on several threads change both fields together while one reader, through `read_balanced`, checks that
// they are equal: any reading that is not kept apart from the writers sees them torn sooner or later.
template <class Mutex, class ReadBalanced> void expect_one_state_at_a_time(ReadBalanced read_balanced)
{
    constexpr int kWriters = 4;
    constexpr int kRounds = 20'000;
    Guarded<Ledger, Mutex> ledger;
    std::atomic<bool> writing { true };
    std::atomic<long> torn_reads { 0 };

    std::thread reader([&] {
        while (writing.load()) {
            if (!read_balanced(std::as_const(ledger)))
                ++torn_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                ledger.with([&](Ledger& l) {
                    ++l.credits;
                    l.writers.push_back(w);
                    ++l.debits;
                });
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    writing.store(false);
    reader.join();

    const auto& view = std::as_const(ledger);
    EXPECT_EQ(view.with([](const Ledger& l) { return l.credits; }), long { kWriters } * kRounds);
    EXPECT_EQ(view.with([](const Ledger& l) { return l.writers.size(); }), std::size_t { kWriters } * kRounds);
    EXPECT_EQ(torn_reads.load(), 0);
}

bool balanced(const Ledger& l)
{
    return l.credits == l.debits;
}

TEST(Guarded, WritersAndReadersOnManyThreadsSeeOneStateAtATime)
{
    expect_one_state_at_a_time<std::mutex>([](const Guarded<Ledger>& ledger) { return ledger.with(balanced); });
}

TEST(Guarded, ReadersUnderTheSharedLockNeverSeeAWriterHalfWay)
{
    expect_one_state_at_a_time<std::shared_mutex>(
        [](const Guarded<Ledger, std::shared_mutex>& ledger) { return ledger.read(balanced); });
}

TEST(Guarded, ReadersUnderTheSharedLockRunSideBySide)
{
    Guarded<int, std::shared_mutex> value(7);
    // Each reader waits inside read() until the other is inside too. Were read() to lock alone, the second could
    // not enter: the first would give up after the bound and report -1.
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    auto reader = [&] {
        return value.read([&](const int& v) {
            std::unique_lock lock(mutex);
            ++inside;
            changed.notify_all();
            return changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; }) ? v : -1;
        });
    };
    auto other = std::async(std::launch::async, reader);
    EXPECT_EQ(reader(), 7);
    EXPECT_EQ(other.get(), 7);
}

TEST(Guarded, ReturnsTheCallsResultAsACopy)
{
    Guarded<std::vector<std::string>> names(std::vector<std::string> { "a", "b" });
    auto copy = names.with([](std::vector<std::string>& n) { return n; });
    names.with([](std::vector<std::string>& n) { n.push_back("c"); });
    EXPECT_EQ(copy, (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(names.with([](const std::vector<std::string>& n) { return n.size(); }), 3u);
}

TEST(Guarded, AnExceptionFromTheCallReleasesTheLock)
{
    Guarded<int> value(1);
    EXPECT_THROW(value.with([](int& v) {
        v = 2;
        throw std::runtime_error("no");
    }),
        std::runtime_error);
    // Another thread can still take the lock: with a lock left held, this join would never return.
    std::thread other([&] { value.with([](int& v) { v += 10; }); });
    other.join();
    EXPECT_EQ(value.with([](int v) { return v; }), 12);
}

} // namespace
} // namespace zelvo::core
