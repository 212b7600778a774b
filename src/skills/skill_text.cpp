/*
 * Lower-cases UTF-8 text by converting it to UTF-16 with U+FFFD in place of ill-formed sequences,
 * applying ICU's root-locale lower-case mapping, and converting back; each ICU step runs twice,
 * once with no buffer to measure the length and once to fill a buffer of that length.
 */
#include "skills/skill_text.h"

#include <unicode/ustring.h>

#include <cstdint>
#include <vector>

namespace zelvo::skills {

namespace {

std::u16string to_utf16(std::string_view utf8)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    std::u16string out(static_cast<std::size_t>(length), u'\0');
    // Reset before the second call: the measuring call can leave a buffer-overflow status, and ICU
    // calls return at once when handed a failing status.
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), length, nullptr, utf8.data(),
        static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    return out;
}

std::string to_utf8(const std::u16string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(
        nullptr, 0, &length, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), &status);
    std::string out(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), length, nullptr, reinterpret_cast<const UChar*>(text.data()),
        static_cast<int32_t>(text.size()), &status);
    return out;
}

} // namespace

std::string unicode_lower(std::string_view utf8)
{
    const std::u16string text = to_utf16(utf8);
    UErrorCode status = U_ZERO_ERROR;
    const auto* source = reinterpret_cast<const UChar*>(text.data());
    const auto size = static_cast<int32_t>(text.size());
    // The empty locale selects the root rules, so the result does not follow the process's default
    // locale.
    int32_t length = u_strToLower(nullptr, 0, source, size, "", &status);
    std::u16string lower(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(reinterpret_cast<UChar*>(lower.data()), length, source, size, "", &status);
    return to_utf8(lower);
}

} // namespace zelvo::skills
