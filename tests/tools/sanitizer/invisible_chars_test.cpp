// The invisible-character set, its position rule, the cursor, removal, and the JSON walker's rewriting and order.

#include "tools/sanitizer/invisible_chars.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools {
namespace {

// UTF-8 of one code point.
std::string u(char32_t c)
{
    // Encodes by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, otherwise four,
    // with each continuation byte carrying six bits under 0x80. U+200B gives E2 80 8B, so it takes
    // three bytes of a test string, and the tag and emoji code points above 0xFFFF take four.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// A visible form of a text for failure messages.
std::string shown(std::string_view text)
{
    // Printable ASCII from 0x20 to 0x7E is kept as it is, and every other byte is written as \xHH.
    // So "a" followed by U+200B shows as a\xE2\x80\x8B, and stray non-UTF-8 bytes stay readable in
    // failure output.
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// The approval prompt's kind of rewrite: every invisible character shown as "[U+XXXX]".
std::string marked(std::string_view text)
{
    // For each find, copies the gap from the last copy point to the match start, then appends the
    // found code point, which previous() holds after a find. The copy point then moves to the
    // find's end. "b" plus U+200B becomes "b[U+200B]"; a tag such as U+E0041 prints five hex
    // digits, "[U+E0041]", which the 16-byte buffer holds with room to spare.
    std::string out;
    InvisibleCharCursor cursor(text);
    std::size_t copied = 0;
    while (find_invisible_char(cursor)) {
        out.append(text.substr(copied, cursor.match_start() - copied));
        char code[16];
        std::snprintf(code, sizeof code, "[U+%04X]", static_cast<unsigned>(*cursor.previous()));
        out += code;
        copied = cursor.position();
    }
    // Appends the text after the last find, or all of it when nothing was found.
    out.append(text.substr(copied));
    return out;
}

TEST(InvisibleChars, TheSetIsExactlyTheListedCodePoints)
{
    struct Case {
        char32_t c;
        bool invisible;
    };
    // Each listed range is probed at both ends and at its outside neighbours, so an off-by-one at
    // either edge fails a row. U+FE0E and U+FE0F read false here because they are dropped only by
    // the position rule, never by membership alone.
    const Case cases[] = {
        { .c = 0x00AD, .invisible = true },
        { .c = 0x00AC, .invisible = false },
        { .c = 0x00AE, .invisible = false },
        { .c = 0x034F, .invisible = true },
        { .c = 0x061C, .invisible = true },
        { .c = 0x115E, .invisible = false },
        { .c = 0x115F, .invisible = true },
        { .c = 0x1160, .invisible = true },
        { .c = 0x1161, .invisible = false },
        { .c = 0x180B, .invisible = false },
        { .c = 0x180D, .invisible = false },
        { .c = 0x180E, .invisible = true },
        { .c = 0x200B, .invisible = true },
        { .c = 0x200C, .invisible = false },
        { .c = 0x200D, .invisible = false },
        { .c = 0x200E, .invisible = false },
        { .c = 0x200F, .invisible = false },
        { .c = 0x2028, .invisible = false },
        { .c = 0x2029, .invisible = false },
        { .c = 0x202A, .invisible = true },
        { .c = 0x202E, .invisible = true },
        { .c = 0x202F, .invisible = false },
        { .c = 0x205F, .invisible = false },
        { .c = 0x2060, .invisible = true },
        { .c = 0x2064, .invisible = true },
        { .c = 0x2065, .invisible = false },
        { .c = 0x2066, .invisible = true },
        { .c = 0x2069, .invisible = true },
        { .c = 0x206A, .invisible = false },
        { .c = 0x3164, .invisible = true },
        { .c = 0xFE00, .invisible = true },
        { .c = 0xFE0D, .invisible = true },
        { .c = 0xFE0E, .invisible = false }, // only by the position rule
        { .c = 0xFE0F, .invisible = false },
        { .c = 0xFEFF, .invisible = true },
        { .c = 0xFFA0, .invisible = true },
        { .c = 0xFFF9, .invisible = false },
        { .c = 0xFFFB, .invisible = false },
        { .c = 0x1D173, .invisible = false },
        { .c = 0x1D17A, .invisible = false },
        { .c = 0xDFFFF, .invisible = false },
        { .c = 0xE0000, .invisible = true },
        { .c = 0xE007F, .invisible = true },
        { .c = 0xE0080, .invisible = false },
        { .c = 0xE00FF, .invisible = false },
        { .c = 0xE0100, .invisible = true },
        { .c = 0xE01EF, .invisible = true },
        { .c = 0xE01F0, .invisible = false },
        { .c = U' ', .invisible = false },
        { .c = U'\t', .invisible = false },
        { .c = 0x00A0, .invisible = false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_invisible_char(c.c), c.invisible) << std::hex << static_cast<unsigned>(c.c);

    // Nothing outside the table sneaks in: the listed ranges hold 406 code points in all.
    std::size_t members = 0;
    // Walks all 0x110000 code points; the loop ends because char32_t holds values above 0x10FFFF.
    // A count other than 406 means a code point was added or lost somewhere the boundary rows do
    // not probe.
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        members += is_invisible_char(c) ? 1 : 0;
    EXPECT_EQ(members, 406u);
}

TEST(InvisibleChars, StripAndFindFollowThePositionRule)
{
    // U+E0020 to U+E007E are 95 tag characters in a row, all in the set, so the whole string
    // strips to empty.
    std::string tags;
    for (char32_t c = 0xE0020; c <= 0xE007E; ++c)
        tags += u(c);
    // The joiner U+200D is not in the set, so this sequence comes through unchanged.
    const std::string emoji = u(0x1F469) + u(0x200D) + u(0x1F4BB);
    struct Case {
        std::string in;
        std::string out;
    };
    // These rows pin the position rule. U+FE0E or U+FE0F is dropped at the very start of the text
    // or right after another variation selector, including U+FE00 and U+E0100, which are dropped
    // themselves. It is kept after any other character, even a removed one such as U+200B. So "A",
    // U+FE00, U+FE0F leaves "A", while "A", U+200B, U+FE0F leaves "A", U+FE0F.
    const Case cases[] = {
        { .in = "", .out = "" },
        { .in = "plain text", .out = "plain text" },
        { .in = "A" + u(0xFE0F), .out = "A" + u(0xFE0F) },
        { .in = u(0xFE0F), .out = "" },
        { .in = u(0xFE0E) + "A", .out = "A" },
        { .in = "A" + u(0xFE0F) + u(0xFE0F), .out = "A" + u(0xFE0F) },
        { .in = "A" + u(0xFE00) + u(0xFE0F), .out = "A" },
        // The removed U+200B is the character before U+FE0F, and it is no variation selector.
        { .in = "A" + u(0x200B) + u(0xFE0F), .out = "A" + u(0xFE0F) },
        { .in = "A" + u(0xE0100) + u(0xFE0E), .out = "A" },
        { .in = emoji, .out = emoji },
        { .in = "a" + u(0x200B) + "b", .out = "ab" },
        { .in = tags, .out = "" },
        { .in = u(0x200E) + "x" + u(0x2028) + u(0x00AD) + u(0xFEFF), .out = u(0x200E) + "x" + u(0x2028) },
        // Bytes that are not UTF-8 count as visible characters that are no selectors.
        { .in = "\xFF" + u(0xFE0F) + "\x80" + u(0x200B), .out = "\xFF" + u(0xFE0F) + "\x80" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_invisible_chars(c.in), c.out) << shown(c.in);
        // The text holds an invisible character exactly when stripping changes it, so a row whose
        // output equals its input must report none.
        EXPECT_EQ(has_invisible_char(c.in), c.in != c.out) << shown(c.in);
        // The cursor finds exactly what removal drops.
        std::string kept;
        InvisibleCharCursor cursor(c.in);
        std::size_t copied = 0;
        // The same gap-copying walk as marked(), but each find is skipped rather than replaced, so
        // the rebuilt text must equal strip's result byte for byte.
        while (find_invisible_char(cursor)) {
            kept.append(c.in, copied, cursor.match_start() - copied);
            copied = cursor.position();
        }
        kept.append(c.in, copied);
        EXPECT_EQ(kept, c.out) << shown(c.in);
        // Once no further find exists, the cursor has run to the end, even when the text ends with
        // a visible character.
        EXPECT_EQ(cursor.position(), c.in.size());
    }
}

TEST(InvisibleChars, CursorReportsEachFindWithItsSpan)
{
    // A | U+200B | B | U+FE0F (after a letter: stays) | U+FE0F (after a selector) | U+E0041
    const std::string text = "A" + u(0x200B) + "B" + u(0xFE0F) + u(0xFE0F) + u(0xE0041);
    struct Found {
        std::size_t start;
        std::size_t end;
        char32_t c;
        bool operator==(const Found&) const = default;
    };
    std::vector<Found> found;
    InvisibleCharCursor cursor(text);
    // Before the first find there is no previous code point.
    EXPECT_FALSE(cursor.previous().has_value());
    while (find_invisible_char(cursor))
        found.push_back({ .start = cursor.match_start(), .end = cursor.position(), .c = *cursor.previous() });
    // Byte offsets: "A" is 0 and U+200B spans 1 to 4, then "B" is 4. The first U+FE0F spans 5 to 8
    // and follows a letter, so it is kept. The second spans 8 to 11 and follows a selector, so it
    // is found. U+E0041 takes four bytes, 11 to 15.
    const std::vector<Found> expected = {
        { .start = 1, .end = 4, .c = 0x200B },
        { .start = 8, .end = 11, .c = 0xFE0F },
        { .start = 11, .end = 15, .c = 0xE0041 },
    };
    EXPECT_EQ(found, expected);
    EXPECT_EQ(cursor.position(), text.size());
    EXPECT_FALSE(find_invisible_char(cursor)); // stays at the end
}

TEST(InvisibleChars, JsonWalkerRewritesAffectedStringsAndKeysAndSortsKeys)
{
    enum class Rewrite { Strip, Mark };
    const std::string zw = u(0x200B);
    struct Case {
        std::string name;
        core::Json in;
        Rewrite rewrite;
        std::string out; // compact, members in the order the walker left them
        std::vector<std::string> calls; // the rewrite's inputs, in order
    };
    // The rewrite gets only strings and keys that hold an invisible character; "one", "three",
    // "type" and "ba" never reach it. In the collision row, "a" sorts before "a" plus U+200B, so
    // the cleaned key is handled second and its 2 replaces the 1. In the marked row, "ba" sorts
    // first (0x61 is below the lead byte 0xE2), so the walk meets its value, then the other value,
    // then that key.
    const Case cases[] = {
        { .name = "scalars and clean strings stay; the rewrite is never called",
            .in = core::Json::parse(R"([null, true, 1.5, -3, "text", [], {}])"),
            .rewrite = Rewrite::Strip,
            .out = R"([null,true,1.5,-3,"text",[],{}])",
            .calls = {} },
        { .name = "only the nested array element's string changes",
            .in = { { "type", "object" },
                { "properties", { { "q", { { "enum", { "one", "t" + zw + "wo", "three" } } } } } } },
            .rewrite = Rewrite::Strip,
            .out = R"({"properties":{"q":{"enum":["one","two","three"]}},"type":"object"})",
            .calls = { "t" + zw + "wo" } },
        { .name = "a key that collides after cleaning: the one sorted later wins",
            .in = { { "a" + zw, 2 }, { "a", 1 } },
            .rewrite = Rewrite::Strip,
            .out = R"({"a":2})",
            .calls = { "a" + zw } },
        { .name = "a cleaned key lands in its sorted place",
            .in = { { "b", 1 }, { zw + "z", 2 }, { "c", 3 } },
            .rewrite = Rewrite::Strip,
            .out = R"({"b":1,"c":3,"z":2})",
            .calls = { zw + "z" } },
        // "ba" sorts before "b", U+200B; "b[U+200B]" sorts before "ba".
        { .name = "a marked key moves before a member it followed; values are walked before their keys",
            .in = { { "b" + zw, "v" + zw + "1" }, { "ba", "v" + zw + "2" } },
            .rewrite = Rewrite::Mark,
            .out = R"({"b[U+200B]":"v[U+200B]1","ba":"v[U+200B]2"})",
            .calls = { "v" + zw + "2", "v" + zw + "1", "b" + zw } },
        { .name = "objects out of order are sorted at every depth without any rewrite",
            .in = core::Json::parse(R"({"z": [{"y": 1, "x": 2}], "B": {"b": 0, "a": 0}, "a": 0})"),
            .rewrite = Rewrite::Strip,
            .out = R"({"B":{"a":0,"b":0},"a":0,"z":[{"x":2,"y":1}]})",
            .calls = {} },
    };
    for (const auto& c : cases) {
        std::vector<std::string> calls;
        // Works on a copy, because the walker edits the value in place and the case table is
        // const.
        core::Json value = c.in;
        // The callback logs each input before returning its rewrite, so calls records both what
        // was rewritten and in what order.
        sanitize_json_strings(value, [&](std::string_view text) {
            calls.emplace_back(text);
            return c.rewrite == Rewrite::Strip ? strip_invisible_chars(text) : marked(text);
        });
        // dump() with no indent gives the compact form that the rows spell out.
        EXPECT_EQ(value.dump(), c.out) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

} // namespace
} // namespace zelvo::tools
