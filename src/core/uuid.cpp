/*
 * Makes random version-4 UUID text from the secure generator, and checks whether a string has
 * exactly the lower-case 36-character form that uuid_v4 produces.
 */
#include "core/uuid.h"

#include "core/crypto.h"

namespace zelvo::core {

Result<std::string> uuid_v4()
{
    auto bytes = TRY(random_bytes(16));
    // Byte 6 keeps its low nibble and gets 4 as its high nibble, which is the version; byte 8
    // keeps its low six bits and gets the variant bits 10.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    const std::string hex = hex_lower(bytes);
    std::string text;
    text.reserve(36);
    text.append(hex, 0, 8).append(1, '-');
    text.append(hex, 8, 4).append(1, '-');
    text.append(hex, 12, 4).append(1, '-');
    text.append(hex, 16, 4).append(1, '-');
    text.append(hex, 20, 12);
    return text;
}

bool is_uuid_text(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const bool hyphen = at == 8 || at == 13 || at == 18 || at == 23;
        // Upper-case hex digits fail this test, so "3B24…" is rejected even though it is a valid
        // UUID elsewhere.
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace zelvo::core
