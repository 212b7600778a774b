#pragma once
// Quoting of untrusted text for error messages and log records, so that what a page or a file sent can be shown
// without letting it forge a line, hide characters or look like something else.
//
// Escapes: \0 \t \r \n and the backslash as themselves; the quote character in use (single quotes for one
// character, double quotes for a text) as \' or \"; any other character that does not print (control, format,
// separator other than the space, private use, unassigned, surrogate) and any combining mark (a character that
// extends the grapheme before it) as \u{…} with the code point in lower-case hexadecimal. In a text, a
// combining mark is escaped only at the start, where it has nothing to attach to; further in it shows as it is.
// Every other character, ASCII or not ('é', '中'), appears as it is.
//
// Bytes that are not valid UTF-8 cannot be shown as a character: each such byte appears as \x{…} with its
// value in lower-case hexadecimal (e.g. \x{ff}), so the message names the exact byte at fault.
//
// Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::core {

// The first character of `text` decoded from UTF-8, with its length in bytes; nullopt when `text` is empty.
// An invalid sequence (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a
// sequence cut short) yields `valid` false and a length of 1: the offending first byte alone.
struct DecodedChar {
    char32_t code_point { 0 };
    std::size_t length { 0 };
    bool valid { false };
};
std::optional<DecodedChar> decode_first_char(std::string_view text);

// The first character of `text` between single quotes, e.g. 'é', ' ', '\t', '\'', '\u{301}', '\x{ff}'.
std::string quote_char(const DecodedChar& character, std::string_view bytes);

// The whole text between double quotes, e.g. "settings-overlay", "a\"b", "x\ny".
std::string quote_text(std::string_view text);

} // namespace zelvo::core
