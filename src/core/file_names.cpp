#include "core/file_names.h"

#include "core/text.h"

namespace zelvo::core {

std::string replace_file_name_characters(std::string_view name, std::string_view also_replaced)
{
    std::string replaced;
    replaced.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (is_control_character_at(name, i)) {
            replaced.push_back('-');
            // A C1 control is two bytes (0xC2 0x80–0x9F): one "-" stands for both.
            if (static_cast<unsigned char>(name[i]) == 0xC2)
                ++i;
        } else if (also_replaced.find(name[i]) != std::string_view::npos) {
            replaced.push_back('-');
        } else {
            replaced.push_back(name[i]);
        }
    }
    return replaced;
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

std::string shorten_file_name(std::string_view name)
{
    if (name.size() <= kMaxFileNameBytes)
        return std::string(name);
    auto extension = file_name_extension(name);
    return fit_file_name(name.substr(0, name.size() - extension.size()), extension);
}

std::string clean_file_name(std::string_view name, std::string_view also_replaced)
{
    return shorten_file_name(replace_file_name_characters(name, also_replaced));
}

} // namespace zelvo::core
