#pragma once
// What the fuzz targets share: the failure of a property (a crash that libFuzzer records with the input that
// caused it) and a walk over the characters of a UTF-8 text as the tool-road text operations see them.

#include "core/debug_quote.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace zelvo::fuzz {

// Ends the run when a property does not hold: libFuzzer keeps the input as a crash file.
inline void require(bool holds, const char* property)
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
}

// One character of a text: where it starts, how many bytes it spans, and its code point (U+FFFD for a byte that
// does not start a valid sequence, which then spans that one byte).
struct TextChar {
    std::size_t start;
    std::size_t length;
    char32_t code_point;
};

inline std::vector<TextChar> text_chars(std::string_view text)
{
    std::vector<TextChar> chars;
    std::size_t position = 0;
    while (position < text.size()) {
        const auto decoded = *core::decode_first_char(text.substr(position));
        chars.push_back({ position, decoded.length, decoded.valid ? decoded.code_point : char32_t { 0xFFFD } });
        position += decoded.length;
    }
    return chars;
}

} // namespace zelvo::fuzz
