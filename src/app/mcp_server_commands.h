#pragma once
// The tool-server commands: "save_mcp_server" stores one server of the active account (new or edited), drops the
// secrets that no longer fit its connection and puts its rebuilt connector in place of the old one;
// "remove_mcp_server" takes a server out of the list and forgets everything kept for it (secrets, session, cached
// tools, connector state). Both answer null, and tell the pages of a server added or removed with
// "telemetry:connector" {"action": "added" | "removed", "kind": "catalog" (featured) | "mcp"}.
//
// Locks: each command holds its connector's operation guard for its whole run, and runs its steps under the
// connector set's one lock (app/account_change), the lock every load, change and save of the account's
// "mcp_servers.json" takes: two commands for different servers never lose each other's change, and a command never
// interleaves with a connector set build. The account is the one active when the lock is taken; an account change
// meanwhile still lets the command finish on that account's files and secrets, but nothing reaches the registry
// (its rebuild for the new account follows from the files).

#include "account/account_id.h"
#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/app.h"
#include "tools/assembly/connector_set.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/mcp_server_config.h"
#include "tools/registry/tool_registry.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::app {

using tools::connectors::mcp::McpServerConfig;

// ---- the decisions of the two commands, pure ----

// What saving `server` into `servers` changes. The existing entry is the first with the same id.
struct McpServerSavePlan {
    bool is_new { false }; // no existing entry
    bool connection_changed { false }; // new, or mcp_transport_equal says the connection settings differ
    // The secrets to delete, in order: none when the existing entry's binding equals the new one; the keys of both
    // configurations when the bindings differ; for a new server the keys of its own configuration (secrets left
    // under the id by an earlier server).
    std::vector<std::string> secrets_to_delete;
    // The list to write: the existing entry replaced in place, or the server appended.
    std::vector<McpServerConfig> servers;
};
McpServerSavePlan plan_mcp_server_save(std::vector<McpServerConfig> servers, McpServerConfig server);

// What removing `server_id` from `servers` changes: every entry with that id (normally one or none) and the list
// without them, the others in their order.
struct McpServerRemovePlan {
    std::vector<McpServerConfig> matches;
    std::vector<McpServerConfig> kept;
};
McpServerRemovePlan plan_mcp_server_removal(std::vector<McpServerConfig> servers, std::string_view server_id);

// ---- the commands' work once the guard and the lock are held ----

// Where one command acts.
struct McpServerTarget {
    shell::App app;
    std::shared_ptr<tools::ToolRegistry> registry;
    account::AccountId account;
    std::shared_ptr<const tools::auth::SecretStore> store; // the account's secret store
    // Whether the registry serves `account` (change_connector_set's StillActive): asked at the start (may the
    // registry's state be changed for the account) and before each step that touches the registry's connectors.
    tools::assembly::StillActive still_active;
};

// Steps 5 to 15 of a save: load the list (its text on failure), delete the planned secrets ("could not clear
// stored credentials: {}"; the list is then not written), write the list (its text), drop the id from
// succeeded_once when the connection changed, build the connector and put it in place (replace_mcp_connector),
// and for a new server the telemetry "added".
core::Task<Result<void>> save_mcp_server(McpServerTarget target, McpServerConfig server, bool featured);

// Steps 4 to 16 of a removal: load the list, clear the matches' secrets (with no match, the keys every server
// has), write the list without them (a failure of any of these ends the command with its text), then, ignoring
// failures: disconnect, unregister and close the session, delete the tool cache file, switch the connector on
// again and drop its policies, approvals and always-allowed tools, write the state, "connector:changed"; the
// telemetry "removed" when the list held the id.
core::Task<Result<void>> remove_mcp_server(McpServerTarget target, std::string server_id, bool featured);

// ---- the dispatcher's bodies ----

// "save_mcp_server" {server, featured?}: an id the id rule refuses fails with "invalid MCP server id: {id}" before
// anything else; a guard held: kOperationInProgress; signed out: "no account is signed in". Null.
core::Task<Result<core::Json>> save_mcp_server_command(CommandContext context, Args args);

// "remove_mcp_server" {serverId, featured?}: the id is not checked (the secret store names its files by digests
// and the tool cache refuses ids the id rule refuses). Guard and account as for a save. Null.
core::Task<Result<core::Json>> remove_mcp_server_command(CommandContext context, Args args);

} // namespace zelvo::app
