/*
 * Implements the ASCII and UTF-8 helpers of core/text.h. UTF-8 is checked through utf8_lead, which
 * gives each lead byte its sequence length and the range its second byte must lie in.
 * is_valid_utf8 and utf8_lossy both walk the bytes with it, and utf8_lossy does so only after
 * is_valid_utf8 has failed. The code-point functions step through decode_first_char instead and
 * skip an invalid sequence by the length it reports. Nothing here keeps state between calls.
 */
#include "core/text.h"

#include "core/debug_quote.h"

#include <algorithm>

namespace zelvo::core {

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

// What a lead byte (0x80 or above) starts: the sequence's length (0: the byte cannot start one) and the bounds of
// its second byte, which rule out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;

    // Whether `next` may stand at offset `k` (1 or more) of the sequence.
    bool continues(std::size_t k, unsigned char next) const
    {
        // Only the second byte carries the lead's narrower bounds; every later byte may be any
        // continuation byte.
        return k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    }
};

Utf8Lead utf8_lead(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return { .length = 2 };
    // For lead 0xE0 the second byte must be A0–BF, which rules out overlong forms. For 0xED it
    // must be 80–9F, which rules out surrogates. For 0xF0 it must be 90–BF and for 0xF4 80–8F,
    // which caps code points at U+10FFFF. 0xC0, 0xC1 and 0xF5 and above fall through to length 0.
    if (lead >= 0xE0 && lead <= 0xEF)
        return { .length = 3,
            .low = static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            .high = static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF) };
    if (lead >= 0xF0 && lead <= 0xF4)
        return { .length = 4,
            .low = static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            .high = static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF) };
    return {};
}

} // namespace

bool is_ascii(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool is_control_character_at(std::string_view text, std::size_t at)
{
    // `at` must be below text.size(); the index is not checked.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F)
        return true;
    // A C2 as the very last byte is a cut sequence and counts as no control character.
    if (byte == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        return next >= 0x80 && next <= 0x9F;
    }
    return false;
}

bool has_control_character(std::string_view text)
{
    for (std::size_t at = 0; at < text.size(); ++at)
        if (is_control_character_at(text, at))
            return true;
    return false;
}

bool has_bidi_control_or_invisible(std::string_view text)
{
    // An invalid sequence is skipped by its reported length and never matches.
    while (auto decoded = decode_first_char(text)) {
        if (decoded->valid && is_bidi_control_or_invisible(decoded->code_point))
            return true;
        text.remove_prefix(decoded->length);
    }
    return false;
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const Utf8Lead form = utf8_lead(lead);
        // A lead whose sequence would run past the end makes the text invalid; `i` is below the
        // size here, so the subtraction cannot wrap.
        if (form.length == 0 || bytes.size() - i < form.length)
            return false;
        for (std::size_t k = 1; k < form.length; ++k) {
            if (!form.continues(k, static_cast<unsigned char>(bytes[i + k])))
                return false;
        }
        i += form.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        const Utf8Lead form = utf8_lead(lead);
        // How many bytes from i still fit a sequence begun by `lead`.
        std::size_t good = form.length == 0 ? 0 : 1;
        // Example: E2 82 41 gives length 3. 82 fits at offset 1, so good becomes 2, and 41 stops
        // the loop. One U+FFFD replaces E2 82, and the 'A' is then copied. A stray 80 has length
        // 0, so it becomes one U+FFFD and `i` moves on by 1.
        while (good != 0 && good < form.length && i + good < bytes.size()
            && form.continues(good, static_cast<unsigned char>(bytes[i + good])))
            ++good;
        if (form.length != 0 && good == form.length) {
            out.append(bytes.substr(i, form.length));
            i += form.length;
        } else {
            out.append("\xEF\xBF\xBD");
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t limit)
{
    if (limit >= text.size())
        return text.size();
    std::size_t end = limit;
    // text[end] is the first byte left out; while it continues a character, the prefix would cut
    // that character. Example: "é" is C3 A9, and limit 1 steps back to 0.
    while (end > 0 && is_utf8_continuation(text[end]))
        --end;
    return end;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit)
{
    constexpr std::string_view ellipsis = "\xE2\x80\xA6";
    if (text.size() <= limit)
        return std::string(text);
    // Room is left for the 3 bytes of "…". Example: 12 bytes with limit 10 keep at most 7 bytes of
    // text.
    std::string cut(text.substr(0, utf8_prefix_length(text, limit - ellipsis.size())));
    cut.append(ellipsis);
    return cut;
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text)
{
    // One pass forward: where the first character that is no white space begins, and where the last one ends.
    std::size_t first = text.size();
    std::size_t end = 0;
    std::size_t position = 0;
    while (auto decoded = decode_first_char(text.substr(position))) {
        // An invalid byte counts as content, so it is never trimmed.
        if (!decoded->valid || !is_unicode_white_space(decoded->code_point)) {
            first = std::min(first, position);
            end = position + decoded->length;
        }
        position += decoded->length;
    }
    // Empty text or text made only of white space leaves first above end, so an empty view at the
    // start is returned.
    if (first >= end)
        return text.substr(0, 0);
    return text.substr(first, end - first);
}

} // namespace zelvo::core
