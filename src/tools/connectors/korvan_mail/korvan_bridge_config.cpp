/*
 * Builds the settings page's view of the mail settings and wraps it in the "korvan_bridge"
 * authentication form, or wraps a JSON null when no settings exist.
 */
#include "tools/connectors/korvan_mail/korvan_bridge_config.h"

namespace zelvo::tools::connectors::korvan_mail {

core::Json korvan_bridge_config_to_json(const KorvanBridgeConfig& config)
{
    return core::Json { { "imap_port", config.imap_port }, { "smtp_port", config.smtp_port },
        { "username", config.username }, { "imap_security", config.imap_security },
        { "smtp_security", config.smtp_security } };
}

ConnectorAuth korvan_bridge_auth(const std::optional<KorvanBridgeConfig>& config)
{
    // Without a configuration the config member is present as JSON null, not left out.
    return AuthOfKind { .type = "korvan_bridge",
        .config = config ? korvan_bridge_config_to_json(*config) : core::Json(nullptr) };
}

} // namespace zelvo::tools::connectors::korvan_mail
