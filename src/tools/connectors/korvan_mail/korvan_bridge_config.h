#pragma once
// The mail connector's configuration as the settings page sees it, in the descriptor's authentication form
// "korvan_bridge". The connector itself (id "korvan_mail") is not built yet; the connector set build makes no mail
// connector until it is (tools/assembly).
//
// The connector, once built here, answers Connector::tool_handling for every tool with the input omitted and the
// result private (InputLogging::Omitted, ResultLogging::Private): mail carries what others wrote to the user. Until
// then a call of "korvan_mail" finds no connector, and the call log keeps its input out as for any connector it
// cannot ask.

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
