#include "core/text.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

TEST(Text, Utf8CheckRefusesEveryMalformedSequence)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        { "ASCII and NUL", std::string("a\0b", 3), true },
        { "two, three and four bytes", "\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", true },
        { "highest code point", "\xf4\x8f\xbf\xbf", true },
        { "stray continuation byte", "a\x80", false },
        { "overlong slash", "\xc0\xaf", false },
        { "overlong three bytes", "\xe0\x80\xaf", false },
        { "surrogate", "\xed\xa0\x80", false },
        { "above U+10FFFF", "\xf4\x90\x80\x80", false },
        { "cut at the end", "ok\xe2\x9c", false },
        { "0xFF", "\xff", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
}

} // namespace
} // namespace zelvo::core
