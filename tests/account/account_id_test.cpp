/*
 * Tests account-id validation and text quoting with tables of cases, each run under SCOPED_TRACE
 * so that a failure names its case. The id cases show that length is counted in bytes and checked
 * before the characters. Refused characters are named in quotes, with escapes for control,
 * invisible and malformed bytes, while visible letters appear as themselves. A second test checks
 * that ids compare by exact bytes and format as their text.
 */
#include "account/account_id.h"
#include "core/debug_quote.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvo::account {
namespace {

std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// These build the exact messages expected from validate_account_id.
std::string length_error(int n)
{
    return "account id has an unexpected length: " + std::to_string(n);
}
std::string char_error(std::string_view quoted)
{
    return "account id contains an unexpected character: " + std::string(quoted);
}

TEST(ValidateAccountId, AcceptsOrNamesTheFault)
{
    struct Case {
        const char* name;
        std::string text;
        std::string error; // empty: accepted
    };
    // The length limit is 128 bytes, so 129 fails. "é" is two bytes: 64 of them (128 bytes) fail
    // on the character, and 65 (130 bytes) fail on length. The 200-space case shows length is
    // checked first.
    const Case cases[] = {
        { "empty", "", length_error(0) },
        { "one letter", "a", "" },
        { "every allowed kind", "AZaz09-=_", "" },
        { "128 letters", std::string(128, 'a'), "" },
        { "129 letters", std::string(129, 'a'), length_error(129) },
        { "a blank alone", " ", char_error("' '") },
        { "a space inside", "ab cd", char_error("' '") },
        { "64 e-acute (128 bytes)", repeat("é", 64), char_error("'é'") },
        { "65 e-acute (130 bytes)", repeat("é", 65), length_error(130) },
        { "126 letters and e-acute (128 bytes)", std::string(126, 'a') + "é", char_error("'é'") },
        { "long text with a bad character fails on length", std::string(200, ' '), length_error(200) },
        { "tab", "a\tb", char_error("'\\t'") },
        { "line feed", "a\nb", char_error("'\\n'") },
        { "carriage return", "a\rb", char_error("'\\r'") },
        { "NUL", std::string("a\0b", 3), char_error("'\\0'") },
        { "single quote", "a'b", char_error("'\\''") },
        { "backslash", "a\\b", char_error("'\\\\'") },
        { "double quote shows as it is", "a\"b", char_error("'\"'") },
        { "dot", "a.b", char_error("'.'") },
        { "slash", "a/b", char_error("'/'") },
        { "combining acute after a letter", "e\u0301", char_error("'\\u{301}'") },
        { "zero-width space", "a\u200bb", char_error("'\\u{200b}'") },
        { "delete control", "a\x7f", char_error("'\\u{7f}'") },
        { "escape control", "a\x1b[0m", char_error("'\\u{1b}'") },
        { "no-break space", "a\u00a0", char_error("'\\u{a0}'") },
        { "line separator", "a\u2028", char_error("'\\u{2028}'") },
        { "private use", "a\ue000", char_error("'\\u{e000}'") },
        { "CJK letter", "a中", char_error("'中'") },
        { "emoji", "a😀", char_error("'😀'") },
        { "stray byte", "a\xff", char_error("'\\x{ff}'") },
        { "cut-short sequence", "a\xc3", char_error("'\\x{c3}'") },
        { "overlong slash", "a\xc0\xaf", char_error("'\\x{c0}'") },
        { "encoded surrogate", "a\xed\xa0\x80", char_error("'\\x{ed}'") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = validate_account_id(c.text);
        if (c.error.empty()) {
            // ASSERT ends the whole test at the first failing case, so id is never dereferenced
            // after a failure.
            ASSERT_TRUE(id) << id.error().text();
            EXPECT_EQ(id->str(), c.text);
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().text(), c.error);
        }
    }
}

TEST(ValidateAccountId, IdsAreEqualByTheirBytes)
{
    auto a = validate_account_id("User_1").value();
    EXPECT_EQ(a, validate_account_id("User_1").value());
    // Comparison is by bytes, so a different letter case is a different id.
    EXPECT_NE(a, validate_account_id("user_1").value());
    EXPECT_EQ(fmt::format("{}", a), "User_1");
}

TEST(QuoteText, EscapesWhatCouldForgeOrHide)
{
    struct Case {
        std::string text;
        std::string quoted;
    };
    // Quoting wraps text in double quotes and escapes the quote, backslash and controls. A
    // combining mark is escaped only at the start, where it has nothing to attach to. Invalid
    // bytes become "\x{..}", while readable text such as "中文" stays as it is.
    const Case cases[] = {
        { "settings-overlay", "\"settings-overlay\"" },
        { "", "\"\"" },
        { "a\"b", "\"a\\\"b\"" },
        { "it's", "\"it's\"" },
        { "back\\slash", "\"back\\\\slash\"" },
        { "two\nlines\r\t", "\"two\\nlines\\r\\t\"" },
        { "bell\a", "\"bell\\u{7}\"" },
        { "\u0301leading mark", "\"\\u{301}leading mark\"" },
        { "e\u0301 later mark", "\"e\u0301 later mark\"" },
        { "caf\xc3", "\"caf\\x{c3}\"" },
        { "中文", "\"中文\"" },
    };
    // The raw input is streamed into the failure message, in addition to the expected and actual
    // values.
    for (const auto& c : cases)
        EXPECT_EQ(core::quote_text(c.text), c.quoted) << c.text;
}

} // namespace
} // namespace zelvo::account
