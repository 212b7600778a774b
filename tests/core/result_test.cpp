#include "core/result.h"

#include "core/runtime.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace zelvo {
namespace {

// An error type of some module's own: TRY must hand it on as it is, not as an Error.
struct Refusal {
    std::string why;
    bool operator==(const Refusal&) const = default;
};

// A wider error that a Refusal converts into, as a caller's own error type may.
struct Report {
    Report(Refusal refusal) // implicit: the return of a TRY converts through it
        : text("refused: " + refusal.why)
    {
    }
    std::string text;
};

using Checked = tl::expected<std::unique_ptr<int>, Refusal>; // a move-only value: TRY moves it out

tl::expected<int, Refusal> doubled(Checked input)
{
    auto value = TRY(std::move(input));
    return *value * 2;
}

tl::expected<int, Refusal> after_check(tl::expected<void, Refusal> check)
{
    TRY(check);
    return 1;
}

tl::expected<int, Report> reported(tl::expected<int, Refusal> input)
{
    return TRY(input) + 1;
}

core::Task<tl::expected<int, Refusal>> doubled_later(Checked input)
{
    auto value = CO_TRY(input);
    co_return *value * 2;
}

// block_on takes tasks that return a Result: this one carries the other's outcome as its value.
core::Task<Result<tl::expected<int, Refusal>>> run_doubled_later(Checked input)
{
    auto outcome = co_await doubled_later(std::move(input));
    co_return outcome;
}

TEST(Try, YieldsTheValueOrHandsOnTheErrorOfAnyExpected)
{
    struct Case {
        const char* name;
        bool ok;
        tl::expected<int, Refusal> expected;
    };
    const Case cases[] = {
        { "a value", true, 42 },
        { "an error", false, tl::unexpected(Refusal { "no roots" }) },
    };
    for (const auto& c : cases) {
        auto input = [&]() -> Checked {
            if (c.ok)
                return std::make_unique<int>(21);
            return tl::unexpected(Refusal { "no roots" });
        };
        auto check = [&]() -> tl::expected<void, Refusal> {
            if (c.ok)
                return {};
            return tl::unexpected(Refusal { "no roots" });
        };
        EXPECT_EQ(doubled(input()), c.expected) << c.name;
        EXPECT_EQ(core::block_on(run_doubled_later(input())).value(), c.expected) << c.name << " (CO_TRY)";
        EXPECT_EQ(after_check(check()), (c.ok ? tl::expected<int, Refusal>(1) : c.expected)) << c.name << " (void)";
    }
}

TEST(Try, AnErrorTheFunctionTakesInAnotherTypeIsConvertedOnReturn)
{
    auto failed = reported(tl::unexpected(Refusal { "the folder is not private" }));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "refused: the folder is not private");
    EXPECT_EQ(reported(1).value(), 2);
}

TEST(Try, AConstOperandIsCopiedNotConsumed)
{
    const tl::expected<std::string, Refusal> kept = std::string("whole");
    auto read = [&]() -> tl::expected<std::size_t, Refusal> { return TRY(kept).size(); };
    EXPECT_EQ(read().value(), 5u);
    EXPECT_EQ(kept.value(), "whole");

    const tl::expected<std::string, Refusal> refused = tl::unexpected(Refusal { "busy" });
    auto forward = [&]() -> tl::expected<std::size_t, Refusal> { return TRY(refused).size(); };
    EXPECT_EQ(forward().error(), Refusal { "busy" });
    EXPECT_EQ(refused.error(), Refusal { "busy" });
}

} // namespace
} // namespace zelvo
