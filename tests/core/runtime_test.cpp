#include "core/runtime.h"

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

Task<Result<int>> answer()
{
    co_return 42;
}

TEST(Runtime, BlockOnReturnsTheValue)
{
    EXPECT_EQ(block_on(answer()).value(), 42);
}

} // namespace
} // namespace zelvo::core
