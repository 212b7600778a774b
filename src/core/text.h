#pragma once
// Small text helpers for protocol texts (schemes, hosts, key names), which are ASCII by definition, and the
// UTF-8 check of texts read from disk.

#include <string>
#include <string_view>

namespace zelvo::core {

// A copy with 'A'–'Z' turned into 'a'–'z'; every other byte (UTF-8 included) unchanged, whatever the locale.
std::string ascii_lower(std::string_view text);

// Whether the bytes are UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing above
// U+10FFFF, no cut sequence at the end.
bool is_valid_utf8(std::string_view bytes);

// Whether the byte continues a UTF-8 sequence (10xxxxxx) rather than starting a character.
constexpr bool is_utf8_continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The length of the longest prefix of `text` of at most `limit` bytes that does not end inside a character.
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

} // namespace zelvo::core
