#pragma once
// The changes of the tool-server connectors between builds: a server of the account saved (new or edited) or
// removed, and the experimental presets following the feature flag. ConnectorSet (connector_set.h) runs each of
// them under the connector set's lock, the lock every change of the account's "mcp_servers.json" takes, from the
// load it starts from to its save; these are their steps once it holds the lock and knows the account. Only the
// list the pages read (saved_tool_servers, tool_servers.h) is loaded without the lock: the file is only ever
// written whole, so that read sees one whole list. Log records use "zelvo_lib::tools" and, for the feature flag,
// "zelvo_lib::feature_flags".

#include "account/account_id.h"
#include "core/result.h"
#include "core/runtime.h"
#include "feature_flags/desktop_feature_flags.h"
#include "feature_flags/feature_flags.h"
#include "shell/app.h"
#include "tools/assembly/set_change.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/mcp_server_config.h"
#include "tools/registry/tool_registry.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::assembly {

using connectors::mcp::McpServerConfig;

// ---- the decisions of a save and a removal, pure ----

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

// ---- the steps under the lock ----

// Where one save or removal acts.
struct McpServerTarget {
    shell::App app;
    std::shared_ptr<ToolRegistry> registry;
    account::AccountId account;
    std::shared_ptr<const auth::SecretStore> store; // the account's secret store
    // Whether the registry serves `account`: asked at the start (may the registry's state be changed for the
    // account) and before each step that touches the registry's connectors. An account change meanwhile still
    // lets the change finish on that account's files and secrets, but nothing reaches the registry (its rebuild
    // for the new account follows from the files).
    StillActive still_active;
};

// A save once the guard and the lock are held: load the list (its text on failure), delete the planned secrets
// ("could not clear stored credentials: {}"; the list is then not written), write the list (its text), drop the id
// from succeeded_once when the connection changed, build the connector and put it in place
// (replace_mcp_connector).
core::Task<Result<ToolServerSaved>> save_mcp_server(McpServerTarget target, McpServerConfig server);

// A removal once the guard and the lock are held: load the list, clear the matches' secrets (with no match, the
// keys every server has), write the list without them (a failure of any of these ends the call with its text),
// then, ignoring failures: disconnect, unregister and close the session, delete the tool cache file, switch the
// connector on again and drop its policies, approvals and always-allowed tools, write the state,
// "connector:changed".
core::Task<Result<ToolServerRemoved>> remove_mcp_server(McpServerTarget target, std::string server_id);

// Steps 2 to 4 of ConnectorSet::apply_feature_flags, with the account active when the lock was taken. On with an
// account: the info record "registering experimental tool servers: {ids}" (when any is kept), then each kept
// server's connector is built (build_mcp_connector over the account's secret store from `secrets`) and put in place
// of any connector of its id (replace_mcp_connector, which sends "connector:changed"), one after another; once the
// registry no longer serves that account the connector is dropped and the rest are skipped (the new account's
// build honours the flag). On without an account: nothing. Off: the connector "mcp-<id>" of every preset id is
// unloaded, in list order.
core::Task<Result<void>> change_experimental_connectors(shell::App app, std::shared_ptr<ToolRegistry> registry,
    std::shared_ptr<feature_flags::DesktopFeatureFlags> flags, feature_flags::FeatureFlags wanted,
    std::optional<account::AccountId> account, StillActive still_active, SecretStoreOf secrets);

} // namespace zelvo::tools::assembly
