#include "core/text.h"

#include <cstdint>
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

// The set ends exactly where it is drawn: the joiners, the spaces and the format characters next to it are not in
// it.
TEST(Text, BidiControlsAndInvisibleCharactersAreFoundInAText)
{
    struct Case {
        const char* name;
        std::string text;
        bool found;
    };
    const Case cases[] = {
        { "plain text", "report.png", false },
        { "an override in a name", "report\u202egnp.exe", true },
        { "zero width space", "a\u200bb", true },
        { "left-to-right mark", "\u200e", true },
        { "right-to-left mark", "\u200f", true },
        { "left-to-right embedding", "\u202a", true },
        { "left-to-right override", "\u202d", true },
        { "word joiner", "\u2060", true },
        { "left-to-right isolate", "\u2066", true },
        { "pop directional isolate", "\u2069", true },
        { "byte order mark", "\ufeff", true },
        { "the joiners stay", "\U0001F469\u200d\U0001F4BB \u0915\u094d\u200c", false },
        { "spaces and separators around the set", "\u200a\u2029\u202f\u205f", false },
        { "an Arabic letter mark before digits", "invoice \u061c2024-11-30", true },
        { "a Hangul filler alone", "\u3164", true },
        { "a musical symbol format, four bytes", "a\U0001d173b", true },
        { "format characters beside the set", "\u2065\u2070\ufefe\ufffc", false },
        { "variation selectors and tags of an emoji", "\u2764\ufe0f \U0001F3F4\U000E0067\U000E007F", false },
        { "a cut sequence is no character", "\xe2\x80", false },
        { "an overlong form of an override is none", "\xf0\x82\x80\xae", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_bidi_control_or_invisible(c.text), c.found) << c.name << " " << c.text;
}

// The set is exactly these ranges, over every code point: what reorders text, and what shows as nothing. The joiners
// U+200C and U+200D, the variation selectors (U+FE00–U+FE0F, U+E0100–U+E01EF) and the tag characters
// (U+E0000–U+E007F) stay out, since joined emoji, glyph variants and flag sequences need them.
TEST(Text, TheBidiAndInvisibleSetHoldsExactlyItsRanges)
{
    struct Range {
        const char* name;
        char32_t first;
        char32_t last;
    };
    const Range ranges[] = {
        { "soft hyphen", 0x00AD, 0x00AD },
        { "combining grapheme joiner", 0x034F, 0x034F },
        { "Arabic letter mark", 0x061C, 0x061C },
        { "Hangul choseong and jungseong fillers", 0x115F, 0x1160 },
        { "Khmer inherent vowels", 0x17B4, 0x17B5 },
        { "Mongolian free variation selectors and vowel separator", 0x180B, 0x180F },
        { "zero width space", 0x200B, 0x200B },
        { "direction marks", 0x200E, 0x200F },
        { "embeddings and overrides", 0x202A, 0x202E },
        { "word joiner and invisible operators", 0x2060, 0x2064 },
        { "isolates", 0x2066, 0x2069 },
        { "deprecated format characters", 0x206A, 0x206F },
        { "Hangul filler", 0x3164, 0x3164 },
        { "zero width no-break space", 0xFEFF, 0xFEFF },
        { "halfwidth Hangul filler", 0xFFA0, 0xFFA0 },
        { "unassigned specials and interlinear annotation characters", 0xFFF0, 0xFFFB },
        { "musical symbol formats", 0x1D173, 0x1D17A },
    };
    auto range_of = [&](char32_t c) -> const Range* {
        for (const auto& range : ranges)
            if (c >= range.first && c <= range.last)
                return &range;
        return nullptr;
    };
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const Range* range = range_of(c);
        ASSERT_EQ(is_bidi_control_or_invisible(c), range != nullptr)
            << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c) << " " << (range ? range->name : "");
    }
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
