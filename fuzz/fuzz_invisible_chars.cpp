// The invisible-character cursor and stripping, on any bytes.
//
// Properties, on any input:
// - the cursor moves forward only, stops on characters the set or the position rule makes invisible, reports the
//   character it stopped on as previous(), and ends at the end of the text;
// - stripping removes exactly what the cursor finds, and has_invisible_char agrees with both.
// On UTF-8 (the texts of parsed JSON; elsewhere dropping a character can join the bytes around it into a new one):
// - no character of the set is left;
// - stripping a stripped text changes nothing, unless a U+FE0E/U+FE0F right after a removed character was kept (the
//   position rule looks at the input's characters, removed or not: "\u200B\uFE0F" keeps its U+FE0F, which then
//   opens the text); a second pass then removes such selectors and nothing else;
// - the result is UTF-8.

#include "core/text.h"
#include "fuzz_check.h"
#include "tools/sanitizer/invisible_chars.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace zelvo;
using fuzz::require;

bool is_presentation_selector(char32_t c)
{
    return c == 0xFE0E || c == 0xFE0F;
}

std::string without_presentation_selectors(std::string_view text)
{
    std::string kept;
    for (const auto& c : fuzz::text_chars(text))
        if (!is_presentation_selector(c.code_point))
            kept.append(text.substr(c.start, c.length));
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The cursor's walk, and the text without what it found.
    tools::InvisibleCharCursor cursor(text);
    std::string remaining;
    std::size_t kept_from = 0;
    std::size_t found = 0;
    bool selector_after_removal = false; // a kept U+FE0E/U+FE0F right after a found character
    while (tools::find_invisible_char(cursor)) {
        ++found;
        require(
            cursor.match_start() >= kept_from && cursor.position() > cursor.match_start(), "the cursor moves forward");
        require(cursor.position() <= text.size(), "the cursor stays within the text");
        const auto chars
            = fuzz::text_chars(text.substr(cursor.match_start(), cursor.position() - cursor.match_start()));
        require(chars.size() == 1, "a find spans one character");
        const char32_t c = chars.front().code_point;
        require(cursor.previous() == c, "previous() is the character found");
        require(tools::is_invisible_char(c) || is_presentation_selector(c), "only invisible characters are found");
        remaining.append(text.substr(kept_from, cursor.match_start() - kept_from));
        kept_from = cursor.position();

        const auto next = fuzz::text_chars(text.substr(cursor.position(), 4));
        if (!next.empty() && is_presentation_selector(next.front().code_point)) {
            tools::InvisibleCharCursor ahead = cursor;
            const bool next_found = tools::find_invisible_char(ahead) && ahead.match_start() == cursor.position();
            selector_after_removal = selector_after_removal || !next_found;
        }
    }
    require(cursor.position() == text.size(), "a finished cursor stands at the end");
    remaining.append(text.substr(kept_from));

    const std::string stripped = tools::strip_invisible_chars(text);
    require(stripped == remaining, "stripping removes exactly what the cursor finds");
    require(tools::has_invisible_char(text) == (found > 0), "has_invisible_char agrees with the cursor");
    require((stripped != text) == (found > 0), "stripping changes the text exactly when something is found");

    if (!core::is_valid_utf8(text))
        return 0;
    require(core::is_valid_utf8(stripped), "stripping keeps UTF-8");
    for (const auto& c : fuzz::text_chars(stripped))
        require(!tools::is_invisible_char(c.code_point), "no character of the set is left");
    const std::string twice = tools::strip_invisible_chars(stripped);
    if (!selector_after_removal) {
        require(twice == stripped, "stripping is idempotent");
        require(!tools::has_invisible_char(stripped), "nothing invisible is left");
    } else {
        require(without_presentation_selectors(twice) == without_presentation_selectors(stripped),
            "a second pass removes only presentation selectors");
    }
    return 0;
}
