#include "core/json.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <locale.h>

namespace zelvo::core {

namespace {

// Deep enough for any file or message the system reads; shallow enough that the recursion of the parser
// (and of nlohmann's dump and copy) stays far from the stack limit on hostile input.
constexpr int max_depth = 512;

// Objects up to this many members are checked for duplicate names by a scan; larger ones build a hash set,
// so a hostile object with many members costs linear time, not quadratic.
constexpr std::size_t duplicate_scan_limit = 16;

// The member vector under ordered_json's object type: appending to it directly skips ordered_map's linear
// search for an existing key, which the parser has already done.
using MemberVector = Json::object_t::Container;

// The length of the run of plain bytes `text` starts with: printable ASCII other than '"' and '\\', the bytes a
// JSON string holds as they are (nothing to escape or unescape, no UTF-8 to check). Eight bytes at a time; each
// test on a word is exact for "some byte of the word is ...", and the word that has one is looked at bytewise.
std::size_t plain_ascii_prefix(std::string_view text) noexcept
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t word) { return ((word - ones) & ~word & highs) != 0; };
    std::size_t at = 0;
    for (; text.size() - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        // A byte of 0x80 or above; one below 0x20 (the subtraction borrows into its high bit); a quote; a backslash.
        if ((word & highs) != 0 || ((word - ones * 0x20) & ~word & highs) != 0 || has_zero(word ^ (ones * '"'))
            || has_zero(word ^ (ones * '\\')))
            break;
    }
    for (; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\')
            break;
    }
    return at;
}

// Whether every byte of `text` is plain (see plain_ascii_prefix): what the compact form copies as it is.
bool is_plain_ascii(std::string_view text) noexcept
{
    return plain_ascii_prefix(text) == text.size();
}

std::string hex_byte(unsigned char byte)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string { '0', 'x', digits[byte >> 4], digits[byte & 0xF] };
}

// A member name as it appears in an error text: quoted, with quotes, backslashes and control characters
// escaped so the text stays one readable line.
std::string quoted_for_message(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// A C locale for strtod_l, so a process-wide setlocale() can never change what "1.5" means.
locale_t c_locale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

class StrictParser {
public:
    explicit StrictParser(std::string_view text)
        : m_text(text)
    {
    }

    Result<Json> parse_document()
    {
        skip_white_space();
        auto value = TRY(parse_value(0));
        skip_white_space();
        if (m_pos != m_text.size())
            return error_here("trailing characters");
        return value;
    }

private:
    struct Position {
        std::size_t line;
        std::size_t column;
    };

    bool at_end() const { return m_pos >= m_text.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(m_text[m_pos]); }

    // Columns count bytes from the start of the line: a position a tool can find with a byte offset,
    // and one that stays defined inside invalid UTF-8.
    Position position_of(std::size_t offset) const
    {
        Position at { 1, 1 };
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < offset && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++at.line;
                line_start = i + 1;
            }
        }
        at.column = offset - line_start + 1;
        return at;
    }

    tl::unexpected<Error> error_at(std::string_view what, std::size_t offset) const
    {
        auto at = position_of(offset);
        return fail(Error(ErrorKind::Json,
            std::string(what) + " at line " + std::to_string(at.line) + ", column " + std::to_string(at.column)));
    }

    tl::unexpected<Error> error_here(std::string_view what) const { return error_at(what, m_pos); }

    // The error for the byte under the cursor when it cannot start or continue what was expected.
    tl::unexpected<Error> unexpected_here(std::string_view expected) const
    {
        if (at_end())
            return error_here("unexpected end of input");
        auto byte = peek();
        std::string what;
        if (byte >= 0x20 && byte < 0x7F)
            what = std::string("unexpected character '") + static_cast<char>(byte) + "'";
        else
            what = "unexpected byte " + hex_byte(byte);
        if (!expected.empty())
            what += std::string(", expected ") + std::string(expected);
        return error_here(what);
    }

    void skip_white_space()
    {
        while (!at_end()) {
            auto c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_pos;
        }
    }

    Result<Json> parse_value(int depth)
    {
        if (at_end())
            return error_here("unexpected end of input");
        switch (peek()) {
        case '{':
            return parse_object(depth + 1);
        case '[':
            return parse_array(depth + 1);
        case '"':
            return Json(TRY(parse_string()));
        case 't':
            TRY(expect_literal("true"));
            return Json(true);
        case 'f':
            TRY(expect_literal("false"));
            return Json(false);
        case 'n':
            TRY(expect_literal("null"));
            return Json(nullptr);
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                return parse_number();
            return unexpected_here("a value");
        }
    }

    Result<void> expect_literal(std::string_view literal)
    {
        for (char expected : literal) {
            if (at_end() || peek() != static_cast<unsigned char>(expected))
                return unexpected_here({});
            ++m_pos;
        }
        return {};
    }

    Result<Json> parse_object(int depth)
    {
        if (depth > max_depth)
            return error_here("nesting deeper than " + std::to_string(max_depth) + " levels");
        ++m_pos; // '{'
        Json object = Json::object();
        auto& members = static_cast<MemberVector&>(object.get_ref<Json::object_t&>());
        std::unordered_set<std::string> names;
        skip_white_space();
        if (!at_end() && peek() == '}') {
            ++m_pos;
            return object;
        }
        for (;;) {
            skip_white_space();
            if (at_end() || peek() != '"')
                return unexpected_here("a member name");
            auto name_offset = m_pos;
            auto name = TRY(parse_string());
            if (is_duplicate(members, names, name))
                return error_at("duplicate key " + quoted_for_message(name), name_offset);
            skip_white_space();
            if (at_end() || peek() != ':')
                return unexpected_here("':'");
            ++m_pos;
            skip_white_space();
            auto value = TRY(parse_value(depth));
            members.emplace_back(std::move(name), std::move(value));
            skip_white_space();
            if (at_end())
                return error_here("unexpected end of input");
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == '}') {
                ++m_pos;
                return object;
            }
            return unexpected_here("',' or '}'");
        }
    }

    // Whether name is already a member. Switches from a scan to the hash set once the object grows.
    static bool is_duplicate(
        const MemberVector& members, std::unordered_set<std::string>& names, const std::string& name)
    {
        if (members.size() < duplicate_scan_limit) {
            for (const auto& member : members)
                if (member.first == name)
                    return true;
            return false;
        }
        if (names.empty())
            for (const auto& member : members)
                names.insert(member.first);
        return !names.insert(name).second;
    }

    Result<Json> parse_array(int depth)
    {
        if (depth > max_depth)
            return error_here("nesting deeper than " + std::to_string(max_depth) + " levels");
        ++m_pos; // '['
        Json array = Json::array();
        auto& elements = array.get_ref<Json::array_t&>();
        skip_white_space();
        if (!at_end() && peek() == ']') {
            ++m_pos;
            return array;
        }
        for (;;) {
            skip_white_space();
            elements.push_back(TRY(parse_value(depth)));
            skip_white_space();
            if (at_end())
                return error_here("unexpected end of input");
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == ']') {
                ++m_pos;
                return array;
            }
            return unexpected_here("',' or ']'");
        }
    }

    Result<Json> parse_number()
    {
        auto start = m_pos;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++m_pos;
        }
        if (at_end())
            return error_here("unexpected end of input");
        if (peek() == '0') {
            ++m_pos;
            if (!at_end() && peek() >= '0' && peek() <= '9')
                return error_at("leading zero in number", start);
        } else if (peek() >= '1' && peek() <= '9') {
            skip_digits();
        } else {
            return unexpected_here("a digit");
        }
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            ++m_pos;
            if (at_end() || peek() < '0' || peek() > '9')
                return unexpected_here("a digit");
            skip_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++m_pos;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++m_pos;
            if (at_end() || peek() < '0' || peek() > '9')
                return unexpected_here("a digit");
            skip_digits();
        }
        std::string_view token = m_text.substr(start, m_pos - start);

        // Integers that fit keep their exact value, with the same types nlohmann gives them: unsigned when
        // written without a sign, signed when negative. Larger ones fall through to double.
        if (integral) {
            const char* first = token.data();
            const char* last = token.data() + token.size();
            if (negative) {
                std::int64_t value {};
                auto [end, ec] = std::from_chars(first, last, value);
                if (ec == std::errc() && end == last)
                    return Json(value);
            } else {
                std::uint64_t value {};
                auto [end, ec] = std::from_chars(first, last, value);
                if (ec == std::errc() && end == last)
                    return Json(value);
            }
        }

        std::string copy(token);
        char* end = nullptr;
        errno = 0;
        double value = strtod_l(copy.c_str(), &end, c_locale());
        if (end != copy.c_str() + copy.size())
            return error_at("invalid number", start);
        // Underflow rounds towards zero and is kept, as every JSON reader does; overflow would turn the
        // number into infinity, which JSON cannot write back.
        if (std::isinf(value))
            return error_at("number out of range", start);
        return Json(value);
    }

    void skip_digits()
    {
        while (!at_end() && peek() >= '0' && peek() <= '9')
            ++m_pos;
    }

    // Four hexadecimal digits after "\u"; the cursor is on the first one.
    Result<std::uint32_t> parse_hex4(std::size_t escape_offset)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return error_here("unexpected end of input");
            auto c = peek();
            std::uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return error_at("invalid escape: \\u must be followed by four hexadecimal digits", escape_offset);
            value = value * 16 + digit;
            ++m_pos;
        }
        return value;
    }

    static void append_utf8(std::string& out, std::uint32_t code_point)
    {
        if (code_point < 0x80) {
            out += static_cast<char>(code_point);
        } else if (code_point < 0x800) {
            out += static_cast<char>(0xC0 | (code_point >> 6));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            out += static_cast<char>(0xE0 | (code_point >> 12));
            out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code_point >> 18));
            out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        }
    }

    // A "\u" escape, with its low half when it is a high surrogate; the cursor is on the backslash.
    Result<void> parse_unicode_escape(std::string& out)
    {
        auto escape_offset = m_pos;
        m_pos += 2; // "\u"
        auto unit = TRY(parse_hex4(escape_offset));
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return error_at("invalid escape: lone low surrogate", escape_offset);
        if (unit < 0xD800 || unit > 0xDBFF) {
            append_utf8(out, unit);
            return {};
        }
        if (m_pos + 1 >= m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u')
            return error_at("invalid escape: lone high surrogate", escape_offset);
        auto low_offset = m_pos;
        m_pos += 2;
        auto low = TRY(parse_hex4(low_offset));
        if (low < 0xDC00 || low > 0xDFFF)
            return error_at("invalid escape: lone high surrogate", escape_offset);
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return {};
    }

    // The length of the well-formed UTF-8 sequence at the cursor (RFC 3629: no overlong forms, no encoded
    // surrogates, nothing above U+10FFFF), or 0 when it is not one.
    std::size_t utf8_sequence_length() const
    {
        auto byte_at = [this](std::size_t i) -> unsigned {
            return m_pos + i < m_text.size() ? static_cast<unsigned char>(m_text[m_pos + i]) : 0u;
        };
        auto continuation = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
            auto b = byte_at(i);
            return b >= low && b <= high;
        };
        auto lead = byte_at(0);
        if (lead >= 0xC2 && lead <= 0xDF)
            return continuation(1) ? 2 : 0;
        if (lead == 0xE0)
            return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
        if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
            return continuation(1) && continuation(2) ? 3 : 0;
        if (lead == 0xED)
            return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
        if (lead == 0xF0)
            return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
        if (lead >= 0xF1 && lead <= 0xF3)
            return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
        if (lead == 0xF4)
            return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
        return 0;
    }

    // A string; the cursor is on the opening quote and ends after the closing one.
    Result<std::string> parse_string()
    {
        ++m_pos; // '"'
        std::string out;
        for (;;) {
            // Copy the run of plain characters in one step.
            auto run_start = m_pos;
            m_pos += plain_ascii_prefix(m_text.substr(m_pos));
            out.append(m_text.substr(run_start, m_pos - run_start));
            if (at_end())
                return error_here("unexpected end of input");
            auto c = peek();
            if (c == '"') {
                ++m_pos;
                return out;
            }
            if (c < 0x20)
                return error_here("control character " + hex_byte(c) + " in string");
            if (c >= 0x80) {
                auto length = utf8_sequence_length();
                if (length == 0)
                    return error_here("invalid UTF-8 in string");
                out.append(m_text.substr(m_pos, length));
                m_pos += length;
                continue;
            }
            // A backslash.
            if (m_pos + 1 >= m_text.size())
                return error_at("unexpected end of input", m_text.size());
            auto escape_offset = m_pos;
            switch (m_text[m_pos + 1]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                TRY(parse_unicode_escape(out));
                continue;
            default: {
                auto escaped = static_cast<unsigned char>(m_text[m_pos + 1]);
                std::string what = "invalid escape ";
                if (escaped >= 0x20 && escaped < 0x7F)
                    what += std::string("\"\\") + static_cast<char>(escaped) + "\"";
                else
                    what += "\\ followed by byte " + hex_byte(escaped);
                return error_at(what, escape_offset);
            }
            }
            m_pos += 2;
        }
    }

    std::string_view m_text;
    std::size_t m_pos { 0 };
};

// nlohmann's messages start with "[json.exception.type_error.316] "; the bracketed id means nothing to a user.
std::string without_exception_id(std::string_view what)
{
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string_view::npos)
            what.remove_prefix(close + 2);
    }
    return std::string(what);
}

// nlohmann's compact dump (indent -1, strict UTF-8), written out here for what it copies as is: null, booleans,
// integers, and strings and keys of plain ASCII (is_plain_ascii). Everything else (a string with something to
// escape or UTF-8 to check, a double, a binary value) goes through nlohmann's own writer for that one value, so
// the text and every error are nlohmann's byte for byte. Recursive, as nlohmann's dump is.
class CompactWriter {
public:
    explicit CompactWriter(std::string& out)
        : m_out(out)
        , m_fallback(nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::detail::error_handler_t::strict)
    {
    }

    void write(const Json& value)
    {
        switch (value.type()) {
        case Json::value_t::null:
            m_out.append("null");
            return;
        case Json::value_t::boolean:
            m_out.append(value.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::number_integer:
            write_integer(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            write_integer(value.get<std::uint64_t>());
            return;
        case Json::value_t::string:
            if (const auto& text = value.get_ref<const std::string&>(); is_plain_ascii(text)) {
                write_plain(text);
                return;
            }
            break;
        case Json::value_t::array: {
            m_out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_ref<const Json::array_t&>()) {
                if (!first)
                    m_out.push_back(',');
                first = false;
                write(element);
            }
            m_out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            m_out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first)
                    m_out.push_back(',');
                first = false;
                if (is_plain_ascii(key))
                    write_plain(key);
                else
                    m_fallback.dump(Json(key), false, false, 0);
                m_out.push_back(':');
                write(member);
            }
            m_out.push_back('}');
            return;
        }
        default:
            break;
        }
        m_fallback.dump(value, false, false, 0);
    }

private:
    void write_plain(std::string_view text)
    {
        m_out.push_back('"');
        m_out.append(text);
        m_out.push_back('"');
    }

    template <class Integer> void write_integer(Integer number)
    {
        char digits[24];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
        m_out.append(digits, static_cast<std::size_t>(end - digits));
    }

    std::string& m_out;
    nlohmann::detail::serializer<Json> m_fallback;
};

Result<std::string> dump(const Json& value, int indent)
{
    try {
        return value.dump(indent);
    } catch (const Json::type_error& e) {
        return fail(Error(ErrorKind::Json, without_exception_id(e.what())));
    } catch (const std::exception& e) {
        return fail(Error(ErrorKind::Internal, e.what()));
    }
}

} // namespace

Result<Json> parse_strict_json(std::string_view text)
{
    try {
        return StrictParser(text).parse_document();
    } catch (const std::exception& e) {
        // Only allocation can throw here; keep it inside the module as an error value.
        return fail(Error(ErrorKind::Internal, e.what()));
    }
}

Result<std::string> to_pretty_json(const Json& value)
{
    return dump(value, 2);
}

void append_compact_json(const Json& value, std::string& out)
{
    CompactWriter(out).write(value);
}

Result<std::string> to_compact_json(const Json& value, std::size_t capacity)
{
    std::string text;
    try {
        text.reserve(capacity);
        append_compact_json(value, text);
    } catch (const Json::type_error& e) {
        return fail(Error(ErrorKind::Json, without_exception_id(e.what())));
    } catch (const std::exception& e) {
        return fail(Error(ErrorKind::Internal, e.what()));
    }
    return text;
}

void sort_json_keys(Json& value)
{
    if (value.is_array()) {
        for (auto& element : value)
            sort_json_keys(element);
        return;
    }
    if (!value.is_object())
        return;
    auto& members = static_cast<MemberVector&>(value.get_ref<Json::object_t&>());
    for (auto& member : members)
        sort_json_keys(member.second);
    // std::string compares as unsigned bytes, which is the byte order asked for.
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::is_sorted(members.begin(), members.end(), by_key))
        return;
    // Keys are const inside the container, so the sorted object is built anew: keys copied, values moved. The order
    // is found on positions, kept on the stack for an object of a few members (the usual one), else on the heap.
    constexpr std::size_t kFewMembers = 16;
    std::array<std::size_t, kFewMembers> few;
    std::vector<std::size_t> many;
    std::span<std::size_t> order;
    if (members.size() <= kFewMembers) {
        order = std::span(few.data(), members.size());
    } else {
        many.resize(members.size());
        order = many;
    }
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(
        order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    MemberVector sorted;
    sorted.reserve(members.size());
    for (auto index : order)
        sorted.emplace_back(members[index].first, std::move(members[index].second));
    members.swap(sorted);
}

} // namespace zelvo::core
