#pragma once
// The connector set of the tool registry: its one owner (ConnectorSet), the build that makes it follow the active
// account, and the connector sources of that build.

#include "account/account_id.h"
#include "account/active_account.h"
#include "core/async_mutex.h"
#include "core/result.h"
#include "core/runtime.h"
#include "feature_flags/desktop_feature_flags.h"
#include "feature_flags/feature_flags.h"
#include "settings/account_settings.h"
#include "shell/app.h"
#include "tools/assembly/set_change.h"
#include "tools/assembly/tool_server_changes.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/mcp_server_config.h"
#include "tools/registry/connector.h"
#include "tools/registry/tool_registry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::assembly {

using connectors::mcp::McpServerConfig;

// The side effects an account change runs before its build, under the connector set's lock (the ordered list of
// app/account_change.cpp).
using AccountSideEffects = std::function<core::Task<void>()>;

// The one owner of the registry's connector set (managed state; set-up creates it over the active-account cell
// and the registry). Every change of the set runs under its one lock, so two changes never interleave: set-up's
// build, an account change, the local connectors' rebuild after a settings save, the tool-server saves and
// removals, the experimental servers following the feature flag. Without it a fast A→B switch could finish B's
// build first and A's last, leaving A's connectors in place while B is active.
//
// The lock is tied to the active account's generation (the cell's version). An account change moves the cell first
// and rebuilds only once it holds the lock, so a change that runs in between finds the registry still serving the
// previous account. Each change takes the account active when it got the lock, and asks a StillActive whether the
// registry serves that account, of that generation, and it is still the active one; when it answers false the
// change drops its registrations and leaves the registry's state alone. It answers false from the start when the
// account changed but its rebuild is still waiting behind this change.
//
// Thread-safe. The operations are tasks of the set's own: a caller keeps its shared handle to the set until the
// task has ended (the command bodies and the account change hold it in their frames). The App handle each takes is
// copied into the task.
class ConnectorSet {
public:
    static constexpr std::string_view kStateName = "ConnectorSet";

    ConnectorSet(std::shared_ptr<const account::ActiveAccount> active, std::shared_ptr<ToolRegistry> registry,
        SecretStoreOf secrets = &auth::AccountSecretStore::for_account);
    ConnectorSet(const ConnectorSet&) = delete;
    ConnectorSet& operator=(const ConnectorSet&) = delete;

    // Set-up's build: the connector set of the account active now (build_connector_set in connector_set.cpp).
    core::Task<void> build_for_active(shell::App app);

    // An account change's steps once the cell holds `account`: `side_effects`, then the build for `account`, the
    // value the change installed, not one read again from the cell. Should the value have moved on during the
    // build, the current value is built again, so the set always ends on the active account even when no change
    // waits behind this one (one that does then builds it once more). A change made meanwhile by another task runs
    // its own steps after these.
    core::Task<void> follow_account(
        shell::App app, std::optional<account::AccountId> account, AccountSideEffects side_effects);

    // The local connectors follow a settings save (settings::LocalConnectorsRebuild): rebuild_local_connectors with
    // `saved`, only while `account` is the active account.
    core::Task<void> rebuild_local(account::AccountId account, settings::AccountSettings saved);

    // Stores `server` for the active account (new or edited), drops the secrets that no longer fit its connection
    // and puts its rebuilt connector in place of the old one (save_mcp_server, tool_server_changes.h). Before
    // anything else: a server past check_mcp_server_size fails with its text, an id the id rule refuses with
    // "invalid MCP server id: {id}"; then the connector's operation guard, held for the whole run (busy:
    // kOperationInProgress's text); then the lock; signed out: "no account is signed in".
    core::Task<Result<ToolServerSaved>> save_tool_server(shell::App app, McpServerConfig server);

    // Takes the server `server_id` out of the active account's list and forgets everything kept for it
    // (remove_mcp_server, tool_server_changes.h). The id is not checked (the secret store names its files by
    // digests and the tool cache refuses ids the id rule refuses). The connector's operation guard first: a
    // running connect or warm-up of the server is stopped rather than waited for (it may be a sign-in waiting for
    // the browser or a server that never ends its tool list); busy: kOperationInProgress's text. Then the lock;
    // signed out: "no account is signed in".
    core::Task<Result<ToolServerRemoved>> remove_tool_server(shell::App app, std::string server_id);

    // Stores `wanted` in `flags` and makes the registry follow it, in this order:
    //  1. the same value as the stored one: success, nothing else happens;
    //  then under the lock:
    //  2. the active account is taken; when one is active and the flag goes on, its tool servers are read (an
    //     error ends the call with its text, the flag unchanged) and the experimental ones kept in file order;
    //  3. the new value is stored;
    //  4. the registry follows (change_experimental_connectors, tool_server_changes.h);
    //  then, the lock given back:
    //  5. notify_connectors_changed, so the pages get one "connectors:changed" after its settling delay.
    // Calls are serialised: a second call waits until the first one has finished step 5, so two calls never
    // interleave their steps and the registry always ends up following the value stored last.
    core::Task<Result<void>> apply_feature_flags(
        shell::App app, std::shared_ptr<feature_flags::DesktopFeatureFlags> flags, feature_flags::FeatureFlags wanted);

private:
    // The account a change acts on and its StillActive, taken under the lock.
    struct Held {
        std::optional<account::AccountId> account;
        StillActive still_active;
    };
    Held held_change() const;
    // The target of a tool-server save or removal, under the lock: the account held, or "no account is signed in".
    Result<McpServerTarget> held_target(shell::App app) const;
    StillActive still_active_for(std::optional<account::AccountId> account, std::uint64_t version) const;
    core::Task<void> build_for(shell::App app, std::optional<account::AccountId> account);

    std::shared_ptr<const account::ActiveAccount> m_active;
    std::shared_ptr<ToolRegistry> m_registry;
    SecretStoreOf m_secrets;
    core::AsyncMutex m_lock;
    // The generation of the active account that the set was last built for; read and written only under m_lock.
    // Before the first build there is nothing of another account in the registry to protect.
    std::optional<std::uint64_t> m_served_version;
    // Held across one whole feature-flag change (apply_feature_flags), its unchanged-value check included.
    core::AsyncMutex m_flag_changes;
};

// ---- the connector sources of the build ----

// The mail connector of `account`: the stored password is read once and only its state kept; a settings file that
// fails to load is logged ("failed to load Korvan Mail config: {}") and the connector starts without settings.
core::Task<std::shared_ptr<Connector>> make_mail_connector(shell::App app, account::AccountId account);
// The Luminance connector of `account`: a configuration file that fails to load is logged ("failed to load
// Luminance config: {}") and the connector starts without one; with one, the credential state of its
// authentication is read from the account's secret store.
core::Task<std::shared_ptr<Connector>> make_luminance_connector(shell::App app, account::AccountId account);
// The connectors of the account's saved tool servers, in file order, after the endpoint migration and without the
// experimental presets while those are switched off (build_tool_server_connectors, tool_servers.h).
core::Task<std::vector<std::shared_ptr<Connector>>> make_tool_server_connectors(
    shell::App app, account::AccountId account);

} // namespace zelvo::tools::assembly
