/*
 * Turns the optional JSON of a connection form's secrets into an McpCredentialInput. It accepts
 * three forms: absence or null, which leaves every field empty; an object keyed by member name; or
 * a four-element array read by position. Both non-null forms send each value through read_member,
 * which picks the field by key and checks its shape, so they share one set of checks and error
 * texts. Errors name keys and expected types but never quote a value.
 */
#include "tools/connectors/mcp/mcp_credential_input.h"

#include <array>
#include <string_view>

namespace zelvo::tools::connectors::mcp {

using core::Json;

namespace {

// Positional names for the array form: element i is read as if it were the object member kKeys[i],
// so this order must match the fields read_member fills.
constexpr std::array<std::string_view, 4> kKeys { "token", "client_secret", "headers", "env" };

Error shape_error(std::string_view key, std::string_view needed)
{
    return Error(ErrorKind::Json, "\"" + std::string(key) + "\" must be " + std::string(needed));
}

Result<std::optional<std::string>> optional_text(std::string_view key, const Json& value)
{
    if (value.is_null())
        return std::optional<std::string>();
    if (!value.is_string())
        return fail(shape_error(key, "a string or null"));
    return std::optional<std::string>(value.get<std::string>());
}

Result<std::map<std::string, std::string>> text_map(std::string_view key, const Json& value)
{
    if (!value.is_object())
        return fail(shape_error(key, "an object of strings"));
    std::map<std::string, std::string> map;
    for (const auto& [name, entry] : value.items()) {
        if (!entry.is_string())
            return fail(Error(ErrorKind::Json, "\"" + std::string(key) + "\" entry \"" + name + "\" must be a string"));
        map[name] = entry.get<std::string>();
    }
    return map;
}

// A key that matches no branch falls through and succeeds, which is how the object form ignores
// unknown members.
Result<void> read_member(McpCredentialInput& input, std::string_view key, const Json& value)
{
    if (key == "token")
        input.token = TRY(optional_text(key, value));
    else if (key == "client_secret")
        input.client_secret = TRY(optional_text(key, value));
    else if (key == "headers")
        input.headers = TRY(text_map(key, value));
    else if (key == "env")
        input.env = TRY(text_map(key, value));
    return {};
}

} // namespace

Result<McpCredentialInput> mcp_credential_input_from_json(const std::optional<Json>& value)
{
    McpCredentialInput input;
    if (!value || value->is_null())
        return input;
    if (value->is_object()) {
        for (const auto& [key, member] : value->items())
            TRY(read_member(input, key, member));
        return input;
    }
    if (value->is_array()) {
        if (value->size() != kKeys.size())
            return fail(Error(ErrorKind::Json, "the array form must hold exactly 4 values"));
        for (std::size_t i = 0; i < kKeys.size(); ++i)
            TRY(read_member(input, kKeys[i], (*value)[i]));
        return input;
    }
    return fail(Error(ErrorKind::Json, "expected an object, an array or null"));
}

} // namespace zelvo::tools::connectors::mcp
