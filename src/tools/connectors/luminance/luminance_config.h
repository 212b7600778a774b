#pragma once
// The Luminance connector's configuration: the record kept in "luminance.json" of the account folder and in the
// connector, its JSON forms, and the descriptor's authentication form "luminance" the settings page sees.
//
// Pure functions, safe from any thread.

#include "core/json.h"
#include "core/result.h"
#include "tools/registry/connector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::tools::connectors::luminance {

// How requests are authorised; in JSON "client_credentials" and "access_token".
enum class LuminanceAuth : std::uint8_t { ClientCredentials, AccessToken };

std::string_view luminance_auth_name(LuminanceAuth auth);

// Reads "client_credentials" or "access_token", also as the object {"<name>": null}; another value is refused
// with the JSON readers' texts ("unknown variant `x`, expected `client_credentials` or `access_token`").
Result<LuminanceAuth> read_luminance_auth(const core::Json& value);

// What requests are sent to and how they are authorised. A call takes its own copy when it starts.
struct LuminanceConfig {
    std::string instance_url; // "https://<host>", as stored
    LuminanceAuth auth { LuminanceAuth::ClientCredentials };

    bool operator==(const LuminanceConfig&) const = default;
};

// {"instance_url", "auth"}, in this order: the file's form and the descriptor's "config".
core::Json luminance_config_to_json(const LuminanceConfig& config);

// The file's record: an object with both members (in any order, others ignored), or the two values as an array
// [instance_url, auth]. Errors name the fault ("missing member `auth`"); the instance is not checked here.
Result<LuminanceConfig> read_luminance_config(const core::Json& value);

// The descriptor's authentication {"type": "luminance", "config": ...}; without a configuration the "config"
// member is left out.
ConnectorAuth luminance_auth(const std::optional<LuminanceConfig>& config);

} // namespace zelvo::tools::connectors::luminance
