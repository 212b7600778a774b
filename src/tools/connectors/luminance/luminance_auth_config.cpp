/*
 * Turns a LuminanceAuthConfig into its two-member JSON object and wraps it, or a JSON null when
 * there is none, as the descriptor's "luminance" authentication.
 */
#include "tools/connectors/luminance/luminance_auth_config.h"

namespace zelvo::tools::connectors::luminance {

core::Json luminance_auth_config_to_json(const LuminanceAuthConfig& config)
{
    return core::Json { { "instance_url", config.instance_url }, { "auth", config.auth } };
}

ConnectorAuth luminance_auth(const std::optional<LuminanceAuthConfig>& config)
{
    return AuthOfKind { .type = "luminance",
        .config = config ? luminance_auth_config_to_json(*config) : core::Json(nullptr) };
}

} // namespace zelvo::tools::connectors::luminance
