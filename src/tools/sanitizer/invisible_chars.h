#pragma once
// The one definition of the characters the system treats as invisible, for every text a tool server or a tool
// call carries: characters that render as nothing, reorder text or select glyph variants, and so can hide
// instructions from the user. Detection (is_invisible_char, find_invisible_char), removal
// (strip_invisible_chars) and a JSON walker (sanitize_json_strings) that hands every affected string and key
// to a rewrite of the caller's choice (removal, a visible marking, the error cleaning).
//
// Texts are UTF-8. Input is expected to be valid (strings of parsed JSON are), but nothing here relies on it:
// a byte that does not start a valid sequence counts as one ordinary, visible character (kept, and no variation
// selector). Pure functions over their arguments, safe from any thread.

#include "core/json.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::tools {

// True exactly for U+00AD, U+034F, U+061C, U+115F, U+1160, U+180E, U+200B, U+202A–U+202E, U+2060–U+2064,
// U+2066–U+2069, U+3164, U+FE00–U+FE0D, U+FEFF, U+FFA0, U+E0000–U+E007F (tag characters) and U+E0100–U+E01EF.
// Not in the set: the joiners U+200C/U+200D (joined emoji survive), the marks U+200E/U+200F, U+2028/U+2029,
// white space, and U+FE0E/U+FE0F, which are invisible only by the position rule below.
bool is_invisible_char(char32_t c);

// A variation selector for the position rule: U+FE00–U+FE0F or U+E0100–U+E01EF.
bool is_variation_selector(char32_t c);

// The position rule: U+FE0E or U+FE0F counts as invisible when it opens the text or when the character right
// before it in the input (whether that one is kept or removed) is a variation selector. "A" followed by U+FE0F
// stays whole; "A", U+FE0F, U+FE0F loses its second selector.

// Where find_invisible_char stands in one text: the byte position, and the character before it (none at the
// start). A new cursor stands at the start of the text. The text must outlive the cursor.
class InvisibleCharCursor {
public:
    explicit InvisibleCharCursor(std::string_view text)
        : m_text(text)
    {
    }

    std::string_view text() const { return m_text; }
    // Bytes from the start: just past the character last found, or the end once nothing more is found.
    std::size_t position() const { return m_position; }
    // The character before position(); after a find that returned true, the invisible character found.
    std::optional<char32_t> previous() const { return m_previous; }
    // After a find that returned true: where the character found begins (it spans match_start() to position()).
    std::size_t match_start() const { return m_match_start; }

private:
    friend bool find_invisible_char(InvisibleCharCursor& cursor);

    std::string_view m_text;
    std::size_t m_position { 0 };
    std::size_t m_match_start { 0 };
    std::optional<char32_t> m_previous;
};

// Moves the cursor just past the next invisible character (the set or the position rule) and returns true;
// returns false with the cursor at the end when none is left. Allocates nothing.
bool find_invisible_char(InvisibleCharCursor& cursor);

// Whether find_invisible_char finds anything from a fresh cursor.
bool has_invisible_char(std::string_view text);

// The characters of `text` in order, without those in the set and without U+FE0E/U+FE0F where the position rule
// marks them (a removed character still counts as the one before the next).
std::string strip_invisible_chars(std::string_view text);

// Given a string or key in which something invisible was found, returns its replacement.
using InvisibleRewrite = std::function<std::string(std::string_view)>;

// Rewrites `value` in place: every string, and every object key, in which has_invisible_char finds something is
// replaced by `rewrite` of it; `rewrite` is not called for the others, which stay as they are (nothing is copied
// for them). Arrays keep their elements in order.
// Order: every object of the result, at any depth, has its members in ascending byte order of their keys (the
// order of generic JSON values), whatever order it had before. Members are visited in ascending byte order of
// their original keys, each value walked before its key is rewritten. When two members end with the same key,
// the one visited later wins (its original key sorted later) and the object has one member fewer.
// Recursive: for values as deep as core::parse_strict_json admits.
void sanitize_json_strings(core::Json& value, const InvisibleRewrite& rewrite);

} // namespace zelvo::tools
