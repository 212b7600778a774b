#include "tools/sanitizer/invisible_chars.h"

#include "core/debug_quote.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zelvo::tools {

namespace {

// What an invalid byte counts as: an ordinary visible character, and no variation selector.
constexpr char32_t kReplacementChar = 0xFFFD;

struct NextChar {
    char32_t code_point;
    std::size_t length;
};

// The character at the start of a non-empty `text`.
NextChar next_char(std::string_view text)
{
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80)
        return { first, 1 };
    const auto decoded = *core::decode_first_char(text);
    return { decoded.valid ? decoded.code_point : kReplacementChar, decoded.length };
}

bool is_presentation_selector(char32_t c)
{
    return c == 0xFE0E || c == 0xFE0F;
}

// The position rule for U+FE0E/U+FE0F, given the character before it.
bool selector_is_invisible(std::optional<char32_t> previous)
{
    return !previous || is_variation_selector(*previous);
}

using Members = core::Json::object_t::Container;

void walk(core::Json& value, const InvisibleRewrite& rewrite);

void walk_object(core::Json& object, const InvisibleRewrite& rewrite)
{
    auto& members = static_cast<Members&>(object.get_ref<core::Json::object_t&>());
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    const bool sorted = std::is_sorted(members.begin(), members.end(), by_key);
    // The visiting order (ascending original keys) as indexes into `members`; left empty when it is the
    // container's own order, so an object already in order costs no allocation.
    std::vector<std::size_t> order;
    if (!sorted) {
        order.resize(members.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    }
    const auto visited = [&](std::size_t i) -> auto&
    {
        return sorted ? members[i] : members[order[i]];
    };

    // (visit index, new key) of each member whose key is rewritten, in visiting order.
    std::vector<std::pair<std::size_t, std::string>> renamed;
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto& member = visited(i);
        walk(member.second, rewrite);
        if (has_invisible_char(member.first))
            renamed.emplace_back(i, rewrite(member.first));
    }
    if (sorted && renamed.empty())
        return;

    // Keys are const inside the container, so the object is built anew: each member inserted in visiting order,
    // a later one replacing an earlier one of the same key, then put in byte order of the final keys.
    struct Rebuilt {
        std::string key;
        core::Json value;
    };
    std::vector<Rebuilt> rebuilt;
    rebuilt.reserve(members.size());
    auto next_renamed = renamed.begin();
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto& member = visited(i);
        if (next_renamed != renamed.end() && next_renamed->first == i) {
            rebuilt.push_back({ std::move(next_renamed->second), std::move(member.second) });
            ++next_renamed;
        } else {
            rebuilt.push_back({ member.first, std::move(member.second) });
        }
    }
    std::stable_sort(rebuilt.begin(), rebuilt.end(), [](const Rebuilt& a, const Rebuilt& b) { return a.key < b.key; });
    Members result;
    result.reserve(rebuilt.size());
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
        // Of a run of equal keys only the last (the one inserted last) stays.
        if (i + 1 < rebuilt.size() && rebuilt[i + 1].key == rebuilt[i].key)
            continue;
        result.emplace_back(std::move(rebuilt[i].key), std::move(rebuilt[i].value));
    }
    members.swap(result);
}

void walk(core::Json& value, const InvisibleRewrite& rewrite)
{
    switch (value.type()) {
    case core::Json::value_t::string: {
        auto& text = value.get_ref<std::string&>();
        if (has_invisible_char(text))
            text = rewrite(text);
        return;
    }
    case core::Json::value_t::array:
        for (auto& element : value)
            walk(element, rewrite);
        return;
    case core::Json::value_t::object:
        walk_object(value, rewrite);
        return;
    default:
        return;
    }
}

} // namespace

bool is_invisible_char(char32_t c)
{
    switch (c) {
    case 0x00AD:
    case 0x034F:
    case 0x061C:
    case 0x115F:
    case 0x1160:
    case 0x180E:
    case 0x200B:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
        return true;
    default:
        break;
    }
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069)
        || (c >= 0xFE00 && c <= 0xFE0D) || (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_variation_selector(char32_t c)
{
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool find_invisible_char(InvisibleCharCursor& cursor)
{
    const std::string_view text = cursor.m_text;
    while (cursor.m_position < text.size()) {
        // Every invisible character and selector is beyond ASCII: a run of ASCII bytes is passed over at once,
        // its last byte the character before what follows.
        std::size_t ascii_end = cursor.m_position;
        while (ascii_end < text.size() && static_cast<unsigned char>(text[ascii_end]) < 0x80)
            ++ascii_end;
        if (ascii_end != cursor.m_position) {
            cursor.m_previous = static_cast<unsigned char>(text[ascii_end - 1]);
            cursor.m_position = ascii_end;
            continue;
        }
        const std::size_t start = cursor.m_position;
        const auto next = next_char(text.substr(start));
        cursor.m_position += next.length;
        const auto previous = std::exchange(cursor.m_previous, next.code_point);
        if (is_invisible_char(next.code_point)
            || (is_presentation_selector(next.code_point) && selector_is_invisible(previous))) {
            cursor.m_match_start = start;
            return true;
        }
    }
    return false;
}

bool has_invisible_char(std::string_view text)
{
    InvisibleCharCursor cursor(text);
    return find_invisible_char(cursor);
}

std::string strip_invisible_chars(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::optional<char32_t> previous;
    while (!text.empty()) {
        const auto next = next_char(text);
        const bool drop = is_invisible_char(next.code_point)
            || (is_presentation_selector(next.code_point) && selector_is_invisible(previous));
        if (!drop)
            out.append(text.substr(0, next.length));
        previous = next.code_point;
        text.remove_prefix(next.length);
    }
    return out;
}

void sanitize_json_strings(core::Json& value, const InvisibleRewrite& rewrite)
{
    walk(value, rewrite);
}

} // namespace zelvo::tools
