/*
 * Tests the strict JSON reader and the two writers of core/json.h, along with sort_json_keys,
 * through the value-or-error results they return. The first test runs a table of inputs through
 * parse_strict_json. Rows holding an error text expect a Json-kind error whose whole text,
 * including its 1-based line and column, matches exactly. The other rows expect success, checked
 * by the top-level type and by writing the value back compactly. The later tests cover exact
 * 64-bit integers, the pretty layout, refusal of invalid UTF-8 when writing, byte-for-byte
 * agreement of the compact writer with nlohmann's dump(), round trips through both writers, and
 * byte-ordered key sorting.
 */
#include "core/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using zelvo::ErrorKind;
using zelvo::core::Json;
using zelvo::core::parse_strict_json;
using zelvo::core::to_compact_json;
using zelvo::core::to_pretty_json;

namespace {

// Builds depth opening brackets and then as many closing ones, so depth 3 gives "[[[]]]". At depth
// 513 the 513th '[' sits at column 513, which is the column the depth error names.
std::string nested_arrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Concatenates piece times with no separator, and times of zero or less gives an empty string. The
// five-byte piece {"a": repeated 513 times puts the 513th brace at index 512 × 5 = 2560, so the
// error reports column 2561.
std::string repeated(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// An object of `count` members "k0".."k<count-1>" followed by one more member named `extra`.
std::string wide_object(int count, const std::string& extra)
{
    // Each member carries a trailing comma, so the extra member is the one that closes the object.
    // For 40 members the text before the extra name is 1 + 10 × 7 (one-digit members such as
    // "k0":0,) + 30 × 9 (two-digit ones) = 341 bytes. That puts the opening quote of a repeated
    // name at column 342.
    std::string text = "{";
    for (int i = 0; i < count; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + "\"" + extra + "\":true}";
}

} // namespace

TEST(StrictJson, ParsesOrRefusesWithPosition)
{
    // One table row, which is a failure case exactly when error holds text; the success fields are
    // then ignored.
    struct Case {
        std::string name;
        std::string input;
        // On success: the value written back compactly, and the type of the top-level value.
        std::optional<std::string> value;
        // Read only for success rows; failure rows leave it value-initialised with {}.
        Json::value_t type { Json::value_t::discarded };
        // On failure: the whole error text.
        std::optional<std::string> error;
    };
    using T = Json::value_t;
    const Case cases[] = {
        // Values.
        { "object keeps member order", R"({"b":1,"a":[true,false,null],"c":{}})",
            R"({"b":1,"a":[true,false,null],"c":{}})", T::object, {} },
        { "white space around the value", " \t\r\n[1, 2]\n\n ", "[1,2]", T::array, {} },
        { "escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e9")", "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xC3\xA9\"", T::string, {} },
        { "surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", T::string, {} },
        { "raw multi-byte UTF-8", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\"", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\"", T::string,
            {} },
        { "same key in sibling objects", R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])", T::array, {} },
        { "zero is unsigned", "0", "0", T::number_unsigned, {} },
        { "minus zero is a signed integer", "-0", "0", T::number_integer, {} },
        { "largest unsigned", "18446744073709551615", "18446744073709551615", T::number_unsigned, {} },
        { "past unsigned becomes double", "18446744073709551616", "1.8446744073709552e+19", T::number_float, {} },
        { "smallest signed", "-9223372036854775808", "-9223372036854775808", T::number_integer, {} },
        { "past signed becomes double", "-9223372036854775809", "-9.223372036854776e+18", T::number_float, {} },
        { "fraction and exponent", "[1.5,-2e3,1E+2,0.25e-1]", "[1.5,-2000.0,100.0,0.025]", T::array, {} },
        { "underflow rounds to zero", "1e-400", "0.0", T::number_float, {} },
        { "deepest nesting allowed", nested_arrays(512), std::nullopt, T::array, {} },

        // Duplicate names.
        { "duplicate key", "{\"a\":1,\n  \"a\":2}", {}, {}, "duplicate key \"a\" at line 2, column 3" },
        { "duplicate key in nested object", R"({"x":{"b":1,"c":2,"b":3}})", {}, {},
            "duplicate key \"b\" at line 1, column 19" },
        { "duplicate key spelled with an escape", R"({"a":1,"\u0061":2})", {}, {},
            "duplicate key \"a\" at line 1, column 8" },
        { "duplicate key in a wide object", wide_object(40, "k0"), {}, {},
            "duplicate key \"k0\" at line 1, column 342" },
        { "duplicate key quoted in the message", R"({"q\"\n":1,"q\"\n":2})", {}, {},
            R"(duplicate key "q\"\u000a" at line 1, column 12)" },

        // Trailing text and truncation.
        { "trailing text", "[] x", {}, {}, "trailing characters at line 1, column 4" },
        { "second value", "1 2", {}, {}, "trailing characters at line 1, column 3" },
        { "trailing text after a new line", "{}\n\n  }", {}, {}, "trailing characters at line 3, column 3" },
        { "empty input", "", {}, {}, "unexpected end of input at line 1, column 1" },
        { "only white space", " \n ", {}, {}, "unexpected end of input at line 2, column 2" },
        { "truncated object", R"({"a":)", {}, {}, "unexpected end of input at line 1, column 6" },
        { "unterminated string", R"(["abc)", {}, {}, "unexpected end of input at line 1, column 6" },
        { "truncated literal", "tru", {}, {}, "unexpected end of input at line 1, column 4" },

        // Grammar.
        { "trailing comma in array", "[1,]", {}, {}, "unexpected character ']', expected a value at line 1, column 4" },
        { "trailing comma in object", R"({"a":1,})", {}, {},
            "unexpected character '}', expected a member name at line 1, column 8" },
        { "missing colon", R"({"a" 1})", {}, {}, "unexpected character '1', expected ':' at line 1, column 6" },
        { "missing comma", "[1 2]", {}, {}, "unexpected character '2', expected ',' or ']' at line 1, column 4" },
        { "single quotes", "['a']", {}, {}, "unexpected character ''', expected a value at line 1, column 2" },
        { "misspelt literal", "nul", {}, {}, "unexpected end of input at line 1, column 4" },
        { "wrong literal", "[trux]", {}, {}, "unexpected character 'x' at line 1, column 5" },
        { "byte order mark", "\xEF\xBB\xBF{}", {}, {}, "unexpected byte 0xEF, expected a value at line 1, column 1" },

        // Numbers.
        { "leading zero", "01", {}, {}, "leading zero in number at line 1, column 1" },
        { "negative leading zero", "[-012]", {}, {}, "leading zero in number at line 1, column 2" },
        { "NaN", "NaN", {}, {}, "unexpected character 'N', expected a value at line 1, column 1" },
        { "minus Infinity", "-Infinity", {}, {}, "unexpected character 'I', expected a digit at line 1, column 2" },
        { "plus sign", "+1", {}, {}, "unexpected character '+', expected a value at line 1, column 1" },
        { "bare fraction", "1.", {}, {}, "unexpected end of input at line 1, column 3" },
        { "empty exponent", "1e+]", {}, {}, "unexpected character ']', expected a digit at line 1, column 4" },
        { "hexadecimal", "0x10", {}, {}, "trailing characters at line 1, column 2" },
        { "overflow to infinity", "[1e400]", {}, {}, "number out of range at line 1, column 2" },
        { "negative overflow", "-1e309", {}, {}, "number out of range at line 1, column 1" },

        // Strings.
        { "unknown escape", R"("a\x")", {}, {}, "invalid escape \"\\x\" at line 1, column 3" },
        { "escaped single quote", R"("\'")", {}, {}, "invalid escape \"\\'\" at line 1, column 2" },
        { "short unicode escape", R"("\u12G4")", {}, {},
            "invalid escape: \\u must be followed by four hexadecimal digits at line 1, column 2" },
        { "lone high surrogate", R"("\ud83d")", {}, {}, "invalid escape: lone high surrogate at line 1, column 2" },
        { "high surrogate then a letter", R"("\ud83dx")", {}, {},
            "invalid escape: lone high surrogate at line 1, column 2" },
        { "two high surrogates", R"("\ud83d\ud83d")", {}, {},
            "invalid escape: lone high surrogate at line 1, column 2" },
        { "lone low surrogate", "[\n\"ab\\ude00\"]", {}, {}, "invalid escape: lone low surrogate at line 2, column 4" },
        { "raw tab in string", "\"a\tb\"", {}, {}, "control character 0x09 in string at line 1, column 3" },
        { "raw new line in string", "{\"a\":\"x\ny\"}", {}, {},
            "control character 0x0A in string at line 1, column 8" },
        { "invalid UTF-8 byte", "\"ok\xFF\"", {}, {}, "invalid UTF-8 in string at line 1, column 4" },
        { "overlong encoding", "\"\xC0\xAF\"", {}, {}, "invalid UTF-8 in string at line 1, column 2" },
        { "encoded surrogate", "\"\xED\xA0\x80\"", {}, {}, "invalid UTF-8 in string at line 1, column 2" },
        { "beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", {}, {}, "invalid UTF-8 in string at line 1, column 2" },
        { "truncated sequence", "\"\xE2\x82\"", {}, {}, "invalid UTF-8 in string at line 1, column 2" },
        { "invalid UTF-8 in a key", "{\"\xFE\":1}", {}, {}, "invalid UTF-8 in string at line 1, column 3" },

        // Depth.
        { "nesting too deep", nested_arrays(513), {}, {}, "nesting deeper than 512 levels at line 1, column 513" },
        { "hostile nesting", std::string(100000, '['), {}, {}, "nesting deeper than 512 levels at line 1, column 513" },
        { "objects nested too deep", repeated("{\"a\":", 513), {}, {},
            "nesting deeper than 512 levels at line 1, column 2561" },
    };

    for (const auto& c : cases) {
        // Labels every assertion failure in this iteration with the row's name, since all rows
        // share one body.
        SCOPED_TRACE(c.name);
        auto parsed = parse_strict_json(c.input);
        if (c.error) {
            // The streamed message is evaluated only when the assertion fails, that is when parsed
            // holds a value, so dereferencing it there is valid. A failed ASSERT returns from the
            // whole test, so later rows are not run.
            ASSERT_FALSE(parsed.has_value()) << "parsed as " << parsed->dump();
            EXPECT_EQ(parsed.error().kind(), ErrorKind::Json);
            EXPECT_EQ(parsed.error().text(), *c.error);
            // Skips the success checks, which would read a value that is absent.
            continue;
        }
        // Likewise, the error text is read only when parsing failed.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
        EXPECT_EQ(parsed->type(), c.type);
        // Rows such as the 512-level nesting leave value empty, so only the type is compared.
        if (c.value) {
            EXPECT_EQ(to_compact_json(*parsed).value(), *c.value);
        }
    }
}

TEST(StrictJson, KeepsIntegersExact)
{
    // Integers must survive unrounded: ids and sizes above 2^53 are common in server replies.
    auto parsed = parse_strict_json(R"([9007199254740993,-9007199254740993])").value();
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. Equality here therefore shows the
    // reader stored an integer: unsigned for the positive element and signed for the negative one.
    EXPECT_EQ(parsed[0].get<std::uint64_t>(), 9007199254740993u);
    EXPECT_EQ(parsed[1].get<std::int64_t>(), -9007199254740993);
}

TEST(StrictJson, PrettyFormIsTwoSpacesWithEmptyContainersInline)
{
    // The input holds empty and non-empty containers at several depths, so both layouts are
    // exercised side by side.
    auto value = parse_strict_json(
        R"({"name":"Zelvo","list":[],"map":{},"nested":{"deep":[{},[],[1,{"x":null}]],"flag":true},"n":1.5})")
                     .value();
    // Non-empty containers open on their own line, with elements indented two more spaces per
    // level and names followed by ": ". Empty ones stay as [] or {} even when nested.
    const std::string expected = "{\n"
                                 "  \"name\": \"Zelvo\",\n"
                                 "  \"list\": [],\n"
                                 "  \"map\": {},\n"
                                 "  \"nested\": {\n"
                                 "    \"deep\": [\n"
                                 "      {},\n"
                                 "      [],\n"
                                 "      [\n"
                                 "        1,\n"
                                 "        {\n"
                                 "          \"x\": null\n"
                                 "        }\n"
                                 "      ]\n"
                                 "    ],\n"
                                 "    \"flag\": true\n"
                                 "  },\n"
                                 "  \"n\": 1.5\n"
                                 "}";
    EXPECT_EQ(to_pretty_json(value).value(), expected);
    // Empty top-level containers are also written inline, with no new line.
    EXPECT_EQ(to_pretty_json(Json::object()).value(), "{}");
    EXPECT_EQ(to_pretty_json(Json::array()).value(), "[]");
    // The compact form reproduces the input text exactly, so member order survived parsing and
    // writing.
    EXPECT_EQ(to_compact_json(value).value(),
        R"({"name":"Zelvo","list":[],"map":{},"nested":{"deep":[{},[],[1,{"x":null}]],"flag":true},"n":1.5})");
}

TEST(StrictJson, WritersRefuseInvalidUtf8)
{
    // Only the second member's string is invalid, and the whole write must still fail.
    Json value = Json::object();
    value["ok"] = "fine";
    // The explicit length of 2 builds exactly the bytes 'a' and 0xFF. This is why the error names
    // index 1: the index counts bytes within the offending string.
    value["bad"] = std::string("a\xFF", 2);
    // Both writers run before the loop, and each must give the same error text.
    for (auto written : { to_pretty_json(value), to_compact_json(value) }) {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), ErrorKind::Json);
        EXPECT_EQ(written.error().text(), "invalid UTF-8 byte at index 1: 0xFF");
    }
}

// The compact writer copies plain ASCII itself and hands everything else to nlohmann's writer: its text is
// nlohmann's dump() byte for byte, and so is the error of a string that is not UTF-8, wherever the byte that decides
// it sits in the string (the plain test looks at eight bytes at a time) and whether it is in a key or a value.
TEST(StrictJson, CompactFormIsNlohmannsDumpByteForByte)
{
    // Covers every value type, the extremes of both integer types, negative zero, NaN, binary data
    // and a long plain string. Each must come out exactly as dump() writes it.
    std::vector<Json> values = {
        Json(nullptr),
        Json(true),
        Json(false),
        Json(0),
        Json(-1),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::int64_t>::max()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(1.0),
        Json(-0.0),
        Json(1e300),
        Json(0.1),
        Json(std::nan("")),
        Json::binary({ 1, 2, 3 }),
        Json::array(),
        Json::object(),
        Json(""),
        Json(std::string(100000, 'x')),
        Json { { "nested", Json::array({ 1, "two", Json { { "3", nullptr } } }) }, { "", Json::object() } },
    };
    // Each byte that is not plain, alone and at every place around a word's edges of a longer string.
    for (const std::string special :
        { "\x1f", "\x00", "\"", "\\", "\x7f", "\x08\t\n\f\r", "\xc3\xa9", "\xf0\x9f\x98\x80", " ", "~" }) {
        // The 17-byte run spans two full eight-byte words plus one byte. Moving the special bytes
        // from index 0 to 17 places them at the start, middle and end of each word and just after
        // the last; for example, at = 8 starts them on the second word's first byte.
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string text(17, 'a');
            text.insert(at, special);
            values.push_back(Json(text));
            // The same text is used as both name and value, so each non-plain byte is checked in
            // an object name and in a value.
            values.push_back(Json { { text, text } });
            // The reader's copy of plain runs stops at the same bytes.
            const Json member { { text, text } };
            // The member is dumped by nlohmann, so this checks that parsing nlohmann's escaping
            // returns an equal value.
            EXPECT_EQ(parse_strict_json(member.dump()).value(), member) << member.dump();
        }
    }
    // Each value's compact text must equal nlohmann's dump() exactly, not merely parse to the same
    // value.
    for (const auto& value : values)
        EXPECT_EQ(to_compact_json(value).value(), value.dump()) << value.dump();

    // The invalid byte goes at the first index, on both sides of the first eight-byte boundary (7
    // and 8), and at the very end of the 20-byte run.
    for (std::size_t at : { std::size_t { 0 }, std::size_t { 7 }, std::size_t { 8 }, std::size_t { 20 } }) {
        std::string bad(20, 'a');
        bad.insert(at, "\xff");
        // The same bad string is placed as a top-level string, a member value, a member name, and
        // an array element following a number.
        for (const Json& value : { Json(bad), Json { { "k", bad } }, Json { { bad, 1 } }, Json::array({ 1, bad }) }) {
            std::string expected;
            // nlohmann's dump() throws type_error on invalid UTF-8, and its message becomes the
            // expectation. A dump that returns normally instead flags the test as broken.
            try {
                expected = value.dump();
                ADD_FAILURE() << "nlohmann wrote an invalid string";
            } catch (const Json::type_error& e) {
                expected = e.what();
            }
            const auto written = to_compact_json(value);
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().kind(), ErrorKind::Json);
            // The check is containment rather than equality, since the exception's what() may
            // carry more text than the writer's own error.
            EXPECT_NE(expected.find(written.error().text()), std::string::npos) << expected;
        }
    }
}

TEST(StrictJson, WrittenFormParsesBackToTheSameValue)
{
    // The string member mixes escaped control bytes (including NUL), an escaped quote and
    // backslash, a space, and a surrogate pair. The empty name and empty value cover the
    // empty-string edge of objects.
    const std::string text = R"({"s":"\u0000\u001f\"\\ \ud83d\ude00","a":[1,-2,3.25,true,null],"o":{"":""}})";
    auto value = parse_strict_json(text).value();
    // The length 9 is given because the expected string starts with a NUL, which would otherwise
    // end it. It counts one byte each for NUL, 0x1F, quote, backslash and space, plus four for the
    // character the surrogate pair decodes to.
    EXPECT_EQ(value["s"].get<std::string>(), std::string("\0\x1f\"\\ \xF0\x9F\x98\x80", 9));
    // Each writer's output must parse back to a value equal to the original.
    for (const auto& written : { to_pretty_json(value).value(), to_compact_json(value).value() })
        EXPECT_EQ(parse_strict_json(written).value(), value) << written;
}

TEST(StrictJson, SortJsonKeysOrdersEveryObjectByBytes)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Each row gives an input and the expected compact text after sorting. Only object members are
    // reordered.
    const Case cases[] = {
        // Nested objects, objects inside arrays; array order stays.
        { .in = R"({"b":{"z":1,"a":2},"a":[{"y":1,"x":2},3],"":0})",
            .out = R"({"":0,"a":[{"x":2,"y":1},3],"b":{"a":2,"z":1}})" },
        // Byte order, not alphabetical: upper case before lower case, a prefix before its extensions, and a
        // multi-byte character after every ASCII one.
        { .in = R"({"é":1,"b":2,"B":3,"ab":4,"a":5})", .out = R"({"B":3,"a":5,"ab":4,"b":2,"é":1})" },
        { .in = R"("text")", .out = R"("text")" },
        // More members than the sort keeps its order of on the stack.
        { .in
            = R"({"t":19,"s":18,"r":17,"q":16,"p":15,"o":14,"n":13,"m":12,"l":11,"k":10,"j":9,"i":8,"h":7,"g":6,"f":5,"e":4,"d":3,"c":2,"b":1,"a":0})",
            .out
            = R"({"a":0,"b":1,"c":2,"d":3,"e":4,"f":5,"g":6,"h":7,"i":8,"j":9,"k":10,"l":11,"m":12,"n":13,"o":14,"p":15,"q":16,"r":17,"s":18,"t":19})" },
    };
    for (const auto& c : cases) {
        auto value = parse_strict_json(c.in).value();
        // Sorts in place through the reference, reaching nested objects and objects inside arrays,
        // as the first row shows.
        zelvo::core::sort_json_keys(value);
        // Compact writing keeps each object's stored member order, so the text shows the order the
        // sort left.
        EXPECT_EQ(to_compact_json(value).value(), c.out) << c.in;
    }
}
