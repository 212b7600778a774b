#pragma once
// The connector of one configured tool server: its tools come from the server over the Model Context Protocol
// (stdio or streamable HTTP, src/mcp), with the last listed tools cached while it is disconnected.
//
// Interface declared ahead of its body; the MCP connector work fills it in.

#include "account/account_id.h"
#include "core/runtime.h"
#include "shell/app.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/mcp_server_config.h"
#include "tools/registry/connector.h"

#include <memory>

namespace zelvo::tools::connectors::mcp {

inline constexpr std::string_view kMcpLogTarget = "zelvo_lib::tools::connectors::mcp";

// Builds the connector of `config` without contacting the server: its credential state is read through a
// BoundSecretStore over `account_store`, its tools are the cached list. Never fails. The App handle gives the
// program's HTTP client, browser opener and OAuth callback channel to the connector's sessions.
core::Task<std::shared_ptr<Connector>> build_mcp_connector(shell::App app, account::AccountId account,
    McpServerConfig config, std::shared_ptr<const auth::SecretStore> account_store);

} // namespace zelvo::tools::connectors::mcp
