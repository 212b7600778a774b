#include "core/file_names.h"

#include "core/debug_quote.h"
#include "core/text.h"

#include <algorithm>

namespace zelvo::core {

namespace {

struct ReplacedName {
    std::string text;
    // Whether the name holds a character other than a control or invisible one, white space or a dot: without one
    // it shows nothing of its own once cleaned (its '-' stand-ins are ours), and the caller's default name is used.
    // With one, the trimmed text is never empty.
    bool shows_something { false };
};

// `name` with each character that must not reach a name, and each byte of `also_replaced`, turned into one '-'.
ReplacedName replace_file_name_characters(std::string_view name, std::string_view also_replaced)
{
    ReplacedName replaced;
    replaced.text.reserve(name.size());
    std::size_t position = 0;
    while (auto decoded = decode_first_char(name.substr(position))) {
        const std::string_view bytes = name.substr(position, decoded->length);
        position += decoded->length;
        const char32_t c = decoded->code_point;
        const bool unseen = decoded->valid && (is_control_code_point(c) || is_bidi_control_or_invisible(c));
        if (!unseen && (!decoded->valid || !(is_unicode_white_space(c) || c == '.')))
            replaced.shows_something = true;
        if (unseen || (decoded->valid && c < 0x80 && also_replaced.find(bytes[0]) != std::string_view::npos))
            replaced.text.push_back('-');
        else
            replaced.text.append(bytes);
    }
    return replaced;
}

// `name` without white space at both ends and without leading dots: a name of dots and spaces alone (". ..") leaves
// nothing.
std::string_view without_leading_dots_or_white_space(std::string_view name)
{
    name = trim_unicode_white_space(name);
    while (!name.empty() && name.front() == '.')
        name = trim_unicode_white_space(name.substr(std::min(name.find_first_not_of('.'), name.size())));
    return name;
}

} // namespace

std::string clean_file_name(std::string_view name, const FileNameRules& rules)
{
    const ReplacedName replaced = replace_file_name_characters(name, rules.also_replaced);
    const std::string_view trimmed = without_leading_dots_or_white_space(replaced.text);
    std::string cleaned(replaced.shows_something ? trimmed : rules.fallback);
    const std::string_view ending = rules.required_ending;
    if (!ending.empty()
        && (cleaned.size() < ending.size()
            || ascii_lower(std::string_view(cleaned).substr(cleaned.size() - ending.size())) != ascii_lower(ending)))
        cleaned.append(ending);
    if (cleaned.size() <= kMaxFileNameBytes)
        return cleaned;
    const auto extension = file_name_extension(cleaned);
    return fit_file_name(std::string_view(cleaned).substr(0, cleaned.size() - extension.size()), extension);
}

std::string_view file_name_extension(std::string_view name)
{
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxKeptExtensionBytes)
        return {};
    return name.substr(dot);
}

std::string fit_file_name(std::string_view stem, std::string_view ending)
{
    std::size_t room = ending.size() < kMaxFileNameBytes ? kMaxFileNameBytes - ending.size() : 0;
    std::string fitted(stem.substr(0, utf8_prefix_length(stem, room)));
    fitted.append(ending);
    return fitted;
}

} // namespace zelvo::core
