#pragma once
// The Luminance connector's configuration as the settings page sees it, in the descriptor's authentication form
// "luminance". The connector itself (id "luminance") is not built yet; the connector set build makes no Luminance
// connector until it is (tools/assembly).
//
// The connector, once built here, answers Connector::tool_handling for every tool with the input omitted and the
// result withheld under its own line (InputLogging::Omitted, ResultLogging::Withheld with the text "Luminance
// result omitted from logs"): its results are the user's legal documents. Until then a call of "luminance" finds no
// connector, and the call log keeps its input out as for any connector it cannot ask.

#include "core/json.h"
#include "tools/registry/connector.h"

#include <optional>
#include <string>

namespace zelvo::tools::connectors::luminance {

struct LuminanceAuthConfig {
    std::string instance_url;
    std::string auth; // the Luminance authentication kind: "access_token" or "client_credentials"
    bool operator==(const LuminanceAuthConfig&) const = default;
};

// {"instance_url", "auth"}, in this order.
core::Json luminance_auth_config_to_json(const LuminanceAuthConfig& config);

// The descriptor's authentication {"type": "luminance", "config": ...}: the configuration, or null until the
// connector is configured.
ConnectorAuth luminance_auth(const std::optional<LuminanceAuthConfig>& config);

} // namespace zelvo::tools::connectors::luminance
