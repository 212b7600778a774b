/*
 * Converts the Luminance configuration and its authentication mode between C++ values and JSON.
 * The mode reads from a plain string or from a one-member object with a null value. The record
 * reads from an object or from a two-element array. Writing always produces the object form with
 * the mode's string name. Errors from the array form carry the failing element's index as context.
 */
#include "tools/connectors/luminance/luminance_config.h"

#include "core/json_read.h"

#include <array>

namespace zelvo::tools::connectors::luminance {

namespace {

// Position matters: index 0 is ClientCredentials and index 1 is AccessToken. Both
// luminance_auth_name and read_luminance_auth depend on this order. The same array is the list
// offered in an unknown-variant error.
constexpr std::array<std::string_view, 2> kAuthNames { "client_credentials", "access_token" };

} // namespace

std::string_view luminance_auth_name(LuminanceAuth auth)
{
    return auth == LuminanceAuth::AccessToken ? kAuthNames[1] : kAuthNames[0];
}

Result<LuminanceAuth> read_luminance_auth(const core::Json& value)
{
    const core::Json* name = &value;
    // A one-member object whose value is null, such as {"access_token": null}, names the mode by
    // its key. Any other value must be the name string itself, so a non-string fails in
    // read_string.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        name = nullptr;
    std::string text;
    if (name) {
        text = TRY(core::read_string(*name));
    } else {
        text = value.begin().key();
    }
    if (text == kAuthNames[0])
        return LuminanceAuth::ClientCredentials;
    if (text == kAuthNames[1])
        return LuminanceAuth::AccessToken;
    return fail(core::unknown_variant_error(text, kAuthNames));
}

core::Json luminance_config_to_json(const LuminanceConfig& config)
{
    return core::Json { { "instance_url", config.instance_url }, { "auth", luminance_auth_name(config.auth) } };
}

Result<LuminanceConfig> read_luminance_config(const core::Json& value)
{
    LuminanceConfig config;
    // The array form must hold exactly two elements, [instance_url, auth]; a failure in either
    // carries "element 0" or "element 1" as context.
    if (value.is_array()) {
        if (value.size() != 2)
            return fail(Error(ErrorKind::Json, "expected an array of 2 elements, got " + std::to_string(value.size())));
        config.instance_url = TRY(core::read_string(value[0]).map_error(
            [](Error error) { return std::move(error).with_context("element 0"); }));
        config.auth = TRY(read_luminance_auth(value[1]).map_error(
            [](Error error) { return std::move(error).with_context("element 1"); }));
        return config;
    }
    // In object form, members are looked up by name, so their order does not matter and extra
    // members are ignored.
    TRY(core::expect_object(value));
    config.instance_url = TRY(core::read_required_member(value, "instance_url", core::read_string));
    config.auth = TRY(core::read_required_member(value, "auth", read_luminance_auth));
    return config;
}

ConnectorAuth luminance_auth(const std::optional<LuminanceConfig>& config)
{
    AuthOfKind auth { .type = "luminance", .config = std::nullopt };
    // Without a configuration the config member stays nullopt rather than becoming JSON null.
    if (config)
        auth.config = luminance_config_to_json(*config);
    return auth;
}

} // namespace zelvo::tools::connectors::luminance
