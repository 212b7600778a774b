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

TEST(Text, LossyTextReplacesEachMaximalInvalidPartOnce)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        { .name = "valid text unchanged", .bytes = "a\xc3\xa9\xf0\x9f\x98\x80", .text = "a\xc3\xa9\xf0\x9f\x98\x80" },
        { .name = "one bad byte",
            .bytes = "a\xff"
                     "b",
            .text = "a\uFFFDb" },
        { .name = "a cut three-byte start is one part", .bytes = "\xe2\x9cz", .text = "\uFFFDz" },
        { .name = "a cut four-byte start is one part", .bytes = "\xf0\x9f\x98", .text = "\uFFFD" },
        { .name = "stray continuation bytes one each", .bytes = "\x80\x80", .text = "\uFFFD\uFFFD" },
        { .name = "surrogate: lead and each continuation", .bytes = "\xed\xa0\x80", .text = "\uFFFD\uFFFD\uFFFD" },
        { .name = "overlong form", .bytes = "\xc0\xaf", .text = "\uFFFD\uFFFD" },
        { .name = "a bad byte ends a sequence and starts anew",
            .bytes = "\xe2\x9c\xe2\x9c\x93",
            .text = "\uFFFD\u2713" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.name;
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds)
{
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        { .name = "ASCII white space", .text = " \t\r\n\v\f250 \n", .trimmed = "250" },
        { .name = "inner white space stays", .text = " 1 2 ", .trimmed = "1 2" },
        { .name = "no-break and ideographic spaces", .text = "\u00A0x\u3000", .trimmed = "x" },
        { .name = "line separator and NEL", .text = "\u2028\u0085x\u2029", .trimmed = "x" },
        { .name = "zero width space is no white space", .text = "\u200Bx\u200B", .trimmed = "\u200Bx\u200B" },
        { .name = "only white space", .text = " \u2003 ", .trimmed = "" },
        { .name = "empty", .text = "", .trimmed = "" },
        { .name = "invalid byte kept", .text = " \xff ", .trimmed = "\xff" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.name;
}

TEST(Text, CutWithEllipsisEndsOnACharacterBoundaryWithinTheLimit)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string cut;
    };
    const Case cases[] = {
        { .name = "fits", .text = "abcdef", .limit = 6, .cut = "abcdef" },
        { .name = "one byte over", .text = "abcdefg", .limit = 6, .cut = "abc\u2026" },
        { .name = "a two-byte letter across the cut", .text = "ab\u00e9cdef", .limit = 6, .cut = "ab\u2026" },
        { .name = "a three-byte sign right before it",
            .text = "\u20ac\u20ac\u20ac",
            .limit = 8,
            .cut = "\u20ac\u2026" },
        { .name = "nothing left but the ellipsis", .text = "\u20ac\u20ac", .limit = 5, .cut = "\u2026" },
    };
    for (const auto& c : cases) {
        auto cut = cut_with_ellipsis(c.text, c.limit);
        EXPECT_EQ(cut, c.cut) << c.name;
        EXPECT_LE(cut.size(), c.limit) << c.name;
    }
}

} // namespace
} // namespace zelvo::core
