#include "shell/headless/refused_line.h"

namespace zelvo::shell::headless {

using core::Json;

namespace {

bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the string token that starts at text[at] (a '"'), one past its closing quote; npos when the text
// ends first.
std::size_t string_token_end(std::string_view text, std::size_t at)
{
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The end of the value that starts at text[at]: a string, an object or array (nested values are counted, not
// descended into), or a literal up to the next delimiter. npos when the text ends first.
std::size_t value_end(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return std::string_view::npos;
    if (text[at] == '"')
        return string_token_end(text, at);
    if (text[at] == '{' || text[at] == '[') {
        std::size_t depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            char c = text[i];
            if (c == '"') {
                i = string_token_end(text, i);
                if (i == std::string_view::npos)
                    return i;
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return std::string_view::npos;
    }
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_json_space(text[i]))
        ++i;
    return i;
}

} // namespace

std::optional<Json> scan_scalar_id(std::string_view text)
{
    std::optional<Json> id;
    bool ambiguous = false;
    std::size_t at = 0;
    auto skip_space = [&] {
        while (at < text.size() && is_json_space(text[at]))
            ++at;
    };
    skip_space();
    if (at >= text.size() || text[at] != '{')
        return std::nullopt;
    ++at;
    for (;;) {
        skip_space();
        if (at >= text.size() || text[at] != '"')
            break;
        std::size_t key_end = string_token_end(text, at);
        if (key_end == std::string_view::npos)
            break;
        auto key = core::parse_strict_json(text.substr(at, key_end - at));
        at = key_end;
        skip_space();
        if (at >= text.size() || text[at] != ':')
            break;
        ++at;
        skip_space();
        std::size_t end = value_end(text, at);
        if (end == std::string_view::npos || end == at)
            break;
        if (key && *key == "id") {
            auto value = core::parse_strict_json(text.substr(at, end - at));
            if (id || !value || value->is_structured())
                ambiguous = true;
            else
                id = std::move(*value);
        }
        at = end;
        skip_space();
        if (at >= text.size() || text[at] != ',')
            break;
        ++at;
    }
    if (ambiguous)
        return std::nullopt;
    return id;
}

} // namespace zelvo::shell::headless
