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

// Whether every byte of `text` is ASCII.
bool is_ascii(std::string_view text);

// Whether a control character starts at byte `at` of `text`: C0 (below U+0020), DEL, or C1 (U+0080 to U+009F, in
// UTF-8 C2 80 to C2 9F).
bool is_control_character_at(std::string_view text, std::size_t at);
// Whether `text` holds a control character (as is_control_character_at).
bool has_control_character(std::string_view text);
// Whether the code point is a control character: C0 (below U+0020), DEL, or C1 (U+0080 to U+009F).
constexpr bool is_control_code_point(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Whether the code point reorders the text around it or stands in it unseen, so that a name or an address can be
// shown as something it is not ("report\u202Egnp.exe" reads "reportexe.png", "\u061C123-456" reads "456-123"):
// - the bidirectional controls: the Arabic letter mark U+061C, the direction marks U+200E and U+200F, the
//   embeddings and overrides U+202A–U+202E and the isolates U+2066–U+2069;
// - the characters that show as nothing: the soft hyphen U+00AD, the combining grapheme joiner U+034F, the Hangul
//   fillers U+115F, U+1160, U+3164 and U+FFA0, the Khmer inherent vowels U+17B4 and U+17B5, the Mongolian free
//   variation selectors and vowel separator U+180B–U+180F, the zero width space U+200B, the word joiner and the
//   invisible operators U+2060–U+2064, the deprecated format characters U+206A–U+206F, the zero width no-break
//   space U+FEFF, U+FFF0–U+FFFB (unassigned, and the interlinear annotation characters) and the musical symbol
//   formats U+1D173–U+1D17A.
// Not among them, since scripts and emoji need them inside words and sequences: the joiners U+200C and U+200D, the
// variation selectors U+FE00–U+FE0F and U+E0100–U+E01EF, and the tag characters U+E0000–U+E007F.
constexpr bool is_bidi_control_or_invisible(char32_t c)
{
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5
        || (c >= 0x180B && c <= 0x180F) || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0x3164 || c == 0xFEFF || c == 0xFFA0
        || (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0x1D173 && c <= 0x1D17A);
}
// Whether `text` holds a character that is_bidi_control_or_invisible accepts (bytes of an invalid sequence are
// none).
bool has_bidi_control_or_invisible(std::string_view text);

// The bytes as UTF-8 text: each maximal invalid part (the longest start of a sequence that cannot go on as
// UTF-8, or a single byte that starts none) becomes one U+FFFD, so the text never has fewer bytes than the
// input. Every character of the result depends only on the input's bytes from its own start up to 4 bytes on.
std::string utf8_lossy(std::string_view bytes);

// The length of the longest prefix of `text` of at most `limit` bytes that does not end inside a character.
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

// `text` when it has at most `limit` bytes; otherwise its longest start that does not end inside a character
// followed by "…" (U+2026, 3 bytes), at most `limit` bytes in all. `limit` must be at least 3.
std::string cut_with_ellipsis(std::string_view text, std::size_t limit);

// Whether the code point has the Unicode White_Space property: U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_white_space(char32_t c);

// `text` without the characters that is_unicode_white_space accepts at its start and end. `text` must be UTF-8
// (bytes of an invalid sequence count as no white space).
std::string_view trim_unicode_white_space(std::string_view text);

} // namespace zelvo::core
