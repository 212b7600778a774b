#pragma once
// The tool-server step of the connector set build: the saved servers of an account, moved off a retired endpoint
// of one hosted server, without the experimental presets while those are off, each made into its connector.
// Log records use "zelvo_lib::tools" (the list cannot be read), "zelvo_lib::tools::connectors::mcp" (the list was
// moved) and "zelvo_lib::tools::connectors::mcp::migrations" (a server's old credentials could not be dropped).

#include "account/account_id.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/app.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/mcp_server_config.h"
#include "tools/registry/connector.h"

#include <memory>
#include <string_view>
#include <vector>

namespace zelvo::tools::assembly {

using connectors::mcp::McpServerConfig;

// The ten scopes a moved server asks for, in this order.
const std::vector<std::string>& current_endpoint_scopes();

// Whether `server` points at a retired endpoint of the hosted server on `host`: transport "http", authentication
// "oauth", a URL that parses as an absolute URL whose host is `host` byte for byte and whose path, without its
// trailing "/" characters, is "/v1/mcp" or "/v1/sse". Pure.
bool uses_retired_endpoint(const McpServerConfig& server, std::string_view host);

// `server` moved to the current endpoint: the URL "https://" + host + "/v2/mcp" and the scopes of
// current_endpoint_scopes; every other field kept. Only for a server that uses_retired_endpoint. Pure.
McpServerConfig moved_to_current_endpoint(McpServerConfig server, std::string_view host);

// The servers of `servers` that take part in the connector set: all of them, or without those whose id is an
// experimental preset id when experimental connectors are off. Order kept. Pure.
std::vector<McpServerConfig> servers_to_build(std::vector<McpServerConfig> servers, bool experimental_enabled);

// Moves the servers of `servers` that use the retired endpoint of `host`, in list order: each one's stored
// credentials are cleared first (through `store`; a failure leaves that server as it was, with the warning
// "{id}: failed to drop legacy OAuth credentials, will retry: {text}"), then it is rewritten. When any was
// rewritten the whole list is saved for `account` (success: "{id}: moved to the current MCP endpoint; reconnect
// required" for each; failure: the warning "failed to save migrated MCP servers, will retry: {text}", the
// rewritten servers kept in the returned list all the same). Returns the list as it is to be built.
// The caller holds the connector set's lock, which every change of the account's server file takes.
core::Task<std::vector<McpServerConfig>> migrate_tool_servers(account::AccountId account,
    std::shared_ptr<const auth::SecretStore> store, std::vector<McpServerConfig> servers, std::string_view host);

// The account's saved tool servers as its "mcp_servers.json" holds them, in file order (the list the pages show):
// load_mcp_servers. Read without the connector set's lock: the file is only ever written whole, so a read sees one
// whole list. Blocking.
Result<std::vector<McpServerConfig>> saved_tool_servers(const account::AccountId& account);

// The connectors of `account`'s saved tool servers for the connector set build: the list loaded (a failure: the
// error "failed to build MCP connectors: {text}" and none), migrated with the build-time migration host, filtered
// by the experimental flag of `app`'s DesktopFeatureFlags (not registered: off), each made with
// build_mcp_connector over one secret store of the account, one after another in list order.
core::Task<std::vector<std::shared_ptr<Connector>>> build_tool_server_connectors(
    shell::App app, account::AccountId account);

} // namespace zelvo::tools::assembly
