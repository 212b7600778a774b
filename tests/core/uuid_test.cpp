#include "core/uuid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

TEST(Uuid, VersionFourTextWithRandomBits)
{
    constexpr int count = 1000;
    std::set<std::string> seen;
    // Which hexadecimal digits each of the 36 places took: every place that is not fixed must vary.
    std::set<char> digits_at[36];
    for (int i = 0; i < count; ++i) {
        auto id = uuid_v4();
        ASSERT_TRUE(id) << id.error().text();
        ASSERT_EQ(id->size(), 36u) << *id;
        for (std::size_t at = 0; at < id->size(); ++at) {
            const char c = (*id)[at];
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                ASSERT_EQ(c, '-') << *id;
                continue;
            }
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
            digits_at[at].insert(c);
        }
        EXPECT_EQ((*id)[14], '4') << *id; // version
        EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id; // variant 10xx
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
    for (std::size_t at = 0; at < 36; ++at) {
        if (at == 8 || at == 13 || at == 18 || at == 23 || at == 14)
            continue;
        // The variant place has 4 possible digits, every other one 16; 1000 draws see well over 2 of them.
        EXPECT_GT(digits_at[at].size(), 2u) << "place " << at;
    }
}

} // namespace
} // namespace zelvo::core
