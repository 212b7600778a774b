#include "core/debug_quote.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace zelvo::core {

namespace {

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Whether a character shows as a glyph of its own. Control (Cc), format (Cf), surrogate (Cs), private use (Co),
// unassigned (Cn) and separators (Zs, Zl, Zp) do not, the plain space excepted.
bool is_printable(char32_t c)
{
    // Checked first because the space is a separator (Zs) and the switch would otherwise escape
    // it.
    if (c == U' ')
        return true;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return false;
    default:
        return true;
    }
}

bool is_grapheme_extender(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

// Appends one decoded character in its escaped form. `quote` is the quote character in use; `escape_marks`
// tells whether a combining mark is escaped here.
void append_escaped(std::string& out, const DecodedChar& c, std::string_view bytes, char quote, bool escape_marks)
{
    // An invalid sequence has length 1, so bytes[0] is the offending byte; `bytes` must start at
    // this character.
    if (!c.valid) {
        fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<unsigned char>(bytes[0]));
        return;
    }
    switch (c.code_point) {
    case U'\0':
        out += "\\0";
        return;
    case U'\t':
        out += "\\t";
        return;
    case U'\r':
        out += "\\r";
        return;
    case U'\n':
        out += "\\n";
        return;
    case U'\\':
        out += "\\\\";
        return;
    default:
        break;
    }
    // Only the quote in use is escaped: inside a double-quoted text a single quote stays as it is.
    if (c.code_point == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if ((escape_marks && is_grapheme_extender(c.code_point)) || !is_printable(c.code_point)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
        return;
    }
    // Copies the character's own UTF-8 bytes rather than re-encoding the code point.
    out.append(bytes.substr(0, c.length));
}

} // namespace

std::optional<DecodedChar> decode_first_char(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    const DecodedChar invalid { 0, 1, false };
    if (lead < 0x80)
        return DecodedChar { lead, 1, true };

    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead byte's high bits give the length: 110xxxxx is two bytes, 1110xxxx three, 11110xxx
    // four; its remaining bits start the value.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        // A stray continuation byte or a lead of 0xF8 or more.
        return invalid;
    }
    if (text.size() < length)
        return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(byte(i)))
            return invalid;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // The minimum for the length refuses overlong forms, e.g. C0 80 decodes to 0, which is under
    // 0x80.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return invalid;
    return DecodedChar { value, length, true };
}

std::string quote_char(const DecodedChar& character, std::string_view bytes)
{
    std::string out = "'";
    append_escaped(out, character, bytes, '\'', true);
    out += '\'';
    return out;
}

std::string quote_text(std::string_view text)
{
    std::string out = "\"";
    bool first = true;
    // Each step removes at least one byte, so the loop ends once decode_first_char sees an empty
    // rest; only the first character may have a combining mark escaped.
    while (auto c = decode_first_char(text)) {
        append_escaped(out, *c, text, '"', first);
        text.remove_prefix(c->length);
        first = false;
    }
    out += '"';
    return out;
}

} // namespace zelvo::core
