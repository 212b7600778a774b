#pragma once
// The mail connector's configuration as the settings page sees it, in the descriptor's authentication form
// "korvan_bridge": the five settings, never the recorded certificate keys (korvan_mail_config.h).

#include "core/json.h"
#include "tools/registry/connector.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zelvo::tools::connectors::korvan_mail {

struct KorvanBridgeConfig {
    std::uint16_t imap_port { 0 };
    std::uint16_t smtp_port { 0 };
    std::string username;
    std::string imap_security; // "tls" or "start_tls"
    std::string smtp_security; // "tls" or "start_tls"
    bool operator==(const KorvanBridgeConfig&) const = default;
};

// {"imap_port", "smtp_port", "username", "imap_security", "smtp_security"}, in this order.
core::Json korvan_bridge_config_to_json(const KorvanBridgeConfig& config);

// The descriptor's authentication {"type": "korvan_bridge", "config": ...}: the configuration, or null until the
// connector is configured.
ConnectorAuth korvan_bridge_auth(const std::optional<KorvanBridgeConfig>& config);

} // namespace zelvo::tools::connectors::korvan_mail
