#include "core/pooled_task.h"

#include "core/async_test_support.h"
#include "core/oneshot.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;

Task<int> plain_after_yield(int value)
{
    co_await test::yield_now();
    co_return value;
}

// A frame of about N bytes whose contents must survive its waits: a block handed to two live frames at once, or a
// frame given back while in use, shows as a broken pattern. The pattern depends on `value`, so no two tasks share it.
template <std::size_t N> PooledTask<int> inner_pooled(int value)
{
    std::array<unsigned char, N> pattern;
    for (std::size_t i = 0; i < N; ++i)
        pattern[i] = static_cast<unsigned char>(value * 31 + static_cast<int>(i));
    co_await test::yield_now();
    for (std::size_t i = 0; i < N; ++i)
        if (pattern[i] != static_cast<unsigned char>(value * 31 + static_cast<int>(i)))
            co_return -1;
    co_return value;
}

// A pooled task awaiting a pooled task of another size, a plain task and a pooled task that throws after a wait.
template <std::size_t N> PooledTask<std::string> outer_pooled(int value)
{
    std::array<unsigned char, N> pattern;
    pattern.fill(static_cast<unsigned char>(value));
    const int inner = co_await inner_pooled<N / 2 + 8>(value);
    co_await test::yield_now();
    const int plain = co_await plain_after_yield(value + 1);
    std::string thrown;
    try {
        co_await []() -> PooledTask<void> {
            co_await test::yield_now();
            throw std::runtime_error("after a wait");
        }();
    } catch (const std::runtime_error& error) {
        thrown = error.what();
    }
    for (auto byte : pattern)
        if (byte != static_cast<unsigned char>(value))
            co_return "outer frame changed";
    co_return std::to_string(inner) + " " + std::to_string(plain) + " " + thrown;
}

template <std::size_t N> Task<void> run_outer(int value, OneshotSender<std::string> answer)
{
    answer.send(co_await outer_pooled<N>(value));
}

// Frames are made on this thread (spawn_here's first stretch) and freed on the pool's threads, many at once: the
// case the frame cache exists for. The sizes cover the cache's small and large classes and one above it (the heap).
TEST(PooledTask, FramesOfEverySizeKeepTheirContentsAcrossThreads)
{
    using Start = void (*)(int, OneshotSender<std::string>);
    struct Case {
        std::size_t size;
        Start start;
    };
    const Case cases[] = {
        { 64, [](int v, OneshotSender<std::string> a) { spawn_here(run_outer<64>(v, std::move(a))); } },
        { 700, [](int v, OneshotSender<std::string> a) { spawn_here(run_outer<700>(v, std::move(a))); } },
        { 1900, [](int v, OneshotSender<std::string> a) { spawn_here(run_outer<1900>(v, std::move(a))); } },
        { 5000, [](int v, OneshotSender<std::string> a) { spawn_here(run_outer<5000>(v, std::move(a))); } },
    };
    constexpr int kTasksPerCase = 100;
    std::vector<std::pair<int, OneshotReceiver<std::string>>> answers;
    for (int round = 0; round < kTasksPerCase; ++round) {
        for (const auto& c : cases) {
            const int value = static_cast<int>(answers.size());
            auto [tx, rx] = make_oneshot<std::string>();
            c.start(value, std::move(tx));
            answers.emplace_back(value, std::move(rx));
        }
    }
    for (auto& [value, answer] : answers) {
        auto got = block_on(with_timeout(answer.recv(), 60s));
        ASSERT_TRUE(got) << "task " << value << ": " << got.error().text();
        EXPECT_EQ(*got, std::to_string(value) + " " + std::to_string(value + 1) + " after a wait")
            << "task " << value << " of size " << cases[static_cast<std::size_t>(value) % std::size(cases)].size;
    }
}

} // namespace
} // namespace zelvo::core
