#include "tools/assembly/tool_server_changes.h"

#include "core/files.h"
#include "core/log.h"
#include "feature_flags/experimental_presets.h"
#include "tools/assembly/connector_ops.h"
#include "tools/connectors/mcp/credentials.h"
#include "tools/connectors/mcp/mcp_connector.h"
#include "tools/connectors/mcp/mcp_servers_file.h"
#include "tools/connectors/mcp/tool_cache.h"
#include "tools/registry/connector_operations.h"
#include "tools/registry/connector_state.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

namespace zelvo::tools::assembly {

namespace {

namespace mcp = connectors::mcp;

constexpr std::string_view kFeatureFlagsLogTarget = "zelvo_lib::feature_flags";

using StateEdit = std::function<void(ConnectorState&)>;

// The account's stored connector state, changed by `edit` and written back; a missing file counts as the empty
// state. A file that cannot be read or parsed is left as it is (the error), so a later build keeps what it held.
// Blocking.
Result<void> edit_stored_connector_state(const account::AccountId& account, const StateEdit& edit)
{
    auto path = TRY(connector_state_path(account));
    auto text = TRY(core::read_file_if_exists(path));
    ConnectorState state;
    if (text)
        state = TRY(parse_connector_state(*text));
    edit(state);
    return save_connector_state(account, state);
}

// Changes the account's connector state by `edit` and writes it: in the registry when it holds the account's state
// (then written through the registry's host, in turn with its other writes), else in the account's file, which the
// account's pending rebuild then loads. A failure is logged.
core::Task<void> edit_connector_state(const McpServerTarget& target, bool registry_serves, StateEdit edit)
{
    Result<void> written;
    if (registry_serves) {
        target.registry->change_state([&](ConnectorState& state) { edit(state); });
        if (auto host = target.registry->host()) {
            written = co_await host->save_state(target.account, *target.registry);
        } else {
            auto write = [account = target.account, state = target.registry->snapshot_state()] {
                return save_connector_state(account, state);
            };
            written = co_await core::spawn_blocking(std::move(write));
        }
    } else {
        auto write
            = [account = target.account, edit = std::move(edit)] { return edit_stored_connector_state(account, edit); };
        written = co_await core::spawn_blocking(std::move(write));
    }
    if (!written)
        log::error(kToolsLogTarget, "failed to persist connector state: {}", written.error().text());
}

core::Task<Result<std::vector<McpServerConfig>>> load_servers(account::AccountId account)
{
    // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto load = [account = std::move(account)] { return mcp::load_mcp_servers(account); };
    auto loaded = co_await core::spawn_blocking(std::move(load));
    co_return loaded;
}

core::Task<Result<void>> save_servers(account::AccountId account, std::vector<McpServerConfig> servers)
{
    auto save = [account = std::move(account), servers = std::move(servers)] {
        return mcp::save_mcp_servers(account, servers);
    };
    auto saved = co_await core::spawn_blocking(std::move(save));
    co_return saved;
}

// The tool cache file of the server; an id the cache refuses and a file that is not there are passed over.
core::Task<void> delete_tool_cache(account::AccountId account, std::string server_id)
{
    auto remove = [account = std::move(account), server_id = std::move(server_id)] {
        auto path = mcp::tool_cache_path(account, server_id);
        if (path) {
            std::error_code ignored;
            std::filesystem::remove(*path, ignored);
        }
    };
    auto removed = co_await core::spawn_blocking(std::move(remove));
    (void)removed;
}

// ---- the experimental presets ----

// The account's experimental tool servers, in file order.
Result<std::vector<McpServerConfig>> experimental_servers(const account::AccountId& account)
{
    auto servers = TRY(mcp::load_mcp_servers(account));
    std::erase_if(
        servers, [](const McpServerConfig& server) { return !feature_flags::is_experimental_server(server.id); });
    return servers;
}

std::string joined_ids(const std::vector<McpServerConfig>& servers)
{
    std::string text;
    for (const auto& server : servers)
        text.append(text.empty() ? "" : ", ").append(server.id);
    return text;
}

// The experimental presets' connectors leave the registry, in list order.
core::Task<void> unload_experimental_connectors(std::shared_ptr<ToolRegistry> registry)
{
    for (const auto& id : feature_flags::experimental_connector_presets()) {
        std::string connector_id = mcp::mcp_connector_id(id);
        co_await unload_connector(registry, std::move(connector_id));
    }
}

// Each kept server's connector is built and put in place, in file order, while the registry serves `account`;
// once it no longer does, the rest are left to the new account's build.
core::Task<void> register_experimental_connectors(shell::App app, std::shared_ptr<ToolRegistry> registry,
    account::AccountId account, std::vector<McpServerConfig> servers, StillActive still_active,
    std::shared_ptr<const auth::SecretStore> store)
{
    if (servers.empty())
        co_return;
    log::info(kFeatureFlagsLogTarget, "registering experimental tool servers: {}", joined_ids(servers));
    for (auto& server : servers) {
        const std::string id = server.id;
        auto connector = co_await mcp::build_mcp_connector(app, account, std::move(server), store);
        if (!still_active()) {
            log::info(kFeatureFlagsLogTarget,
                "the account changed while experimental servers were registered; {} and later ones were not",
                mcp::mcp_connector_id(id));
            co_return;
        }
        co_await replace_mcp_connector(registry, std::move(connector));
    }
}

} // namespace

McpServerSavePlan plan_mcp_server_save(std::vector<McpServerConfig> servers, McpServerConfig server)
{
    McpServerSavePlan plan;
    auto existing = std::find_if(
        servers.begin(), servers.end(), [&](const McpServerConfig& entry) { return entry.id == server.id; });
    plan.is_new = existing == servers.end();
    plan.connection_changed = plan.is_new || !mcp::mcp_transport_equal(*existing, server);
    if (plan.is_new) {
        plan.secrets_to_delete = mcp::mcp_secret_keys(server.id, { server });
        servers.push_back(std::move(server));
    } else {
        if (mcp::mcp_credential_binding(*existing) != mcp::mcp_credential_binding(server))
            plan.secrets_to_delete = mcp::mcp_secret_keys(server.id, { *existing, server });
        *existing = std::move(server);
    }
    plan.servers = std::move(servers);
    return plan;
}

McpServerRemovePlan plan_mcp_server_removal(std::vector<McpServerConfig> servers, std::string_view server_id)
{
    McpServerRemovePlan plan;
    for (auto& server : servers) {
        if (server.id == server_id)
            plan.matches.push_back(std::move(server));
        else
            plan.kept.push_back(std::move(server));
    }
    return plan;
}

core::Task<Result<ToolServerSaved>> save_mcp_server(McpServerTarget target, McpServerConfig server)
{
    const bool registry_serves = target.still_active();
    const std::string connector_id = mcp::mcp_connector_id(server.id);

    auto loaded = co_await load_servers(target.account);
    auto servers = CO_TRY(loaded);
    auto plan = plan_mcp_server_save(std::move(servers), server);

    auto cleared = co_await mcp::clear_stored_credentials(*target.store, std::move(plan.secrets_to_delete));
    CO_TRY(cleared);
    auto saved = co_await save_servers(target.account, std::move(plan.servers));
    CO_TRY(saved);

    // A changed connection must connect again before it counts as connected once; a new name or description
    // keeps the membership.
    if (plan.connection_changed) {
        StateEdit forget = [connector_id](ConnectorState& state) { state.succeeded_once.erase(connector_id); };
        co_await edit_connector_state(target, registry_serves, std::move(forget));
    }

    auto connector = co_await mcp::build_mcp_connector(target.app, target.account, std::move(server), target.store);
    if (target.still_active())
        co_await replace_mcp_connector(target.registry, std::move(connector));
    else
        log::info(
            kToolsLogTarget, "the account changed while {} was saved; its connector was not registered", connector_id);
    co_return ToolServerSaved { .added = plan.is_new };
}

core::Task<Result<ToolServerRemoved>> remove_mcp_server(McpServerTarget target, std::string server_id)
{
    const bool registry_serves = target.still_active();
    const std::string connector_id = mcp::mcp_connector_id(server_id);

    auto loaded = co_await load_servers(target.account);
    auto servers = CO_TRY(loaded);
    auto plan = plan_mcp_server_removal(std::move(servers), server_id);
    const bool listed = !plan.matches.empty();

    auto cleared = co_await mcp::clear_mcp_credentials(*target.store, server_id, std::move(plan.matches));
    CO_TRY(cleared);
    auto saved = co_await save_servers(target.account, std::move(plan.kept));
    CO_TRY(saved);

    // From here on every failure is passed over: the server is gone from the list and its secrets with it.
    if (target.still_active()) {
        // "has no credentials to forget" and the like change nothing worth reporting.
        auto disconnected = co_await run_disconnect(target.registry, connector_id);
        (void)disconnected;
    }
    if (target.still_active())
        co_await unload_connector(target.registry, connector_id);
    co_await delete_tool_cache(target.account, server_id);

    StateEdit forget = [connector_id](ConnectorState& state) {
        state.disabled_connectors.erase(connector_id);
        state.tool_policies.erase(connector_id);
        state.approved_tools.erase(connector_id);
        state.always_allowed.erase(connector_id);
    };
    co_await edit_connector_state(target, registry_serves, std::move(forget));

    if (auto host = target.registry->host())
        host->connector_changed(connector_id);
    co_return ToolServerRemoved { .listed = listed };
}

core::Task<Result<void>> change_experimental_connectors(shell::App app, std::shared_ptr<ToolRegistry> registry,
    std::shared_ptr<feature_flags::DesktopFeatureFlags> flags, feature_flags::FeatureFlags wanted,
    std::optional<account::AccountId> account, StillActive still_active, SecretStoreOf secrets)
{
    const bool on = wanted.experimental_connectors;
    std::vector<McpServerConfig> kept;
    if (account && on) {
        auto read = [account = *account] { return experimental_servers(account); };
        auto servers = co_await core::spawn_blocking(std::move(read));
        kept = CO_TRY(servers);
    }

    flags->set(wanted);

    if (!on) {
        co_await unload_experimental_connectors(std::move(registry));
    } else if (account) {
        auto store = secrets(*account);
        co_await register_experimental_connectors(std::move(app), std::move(registry), std::move(*account),
            std::move(kept), std::move(still_active), std::move(store));
    }
    co_return Result<void> {};
}

} // namespace zelvo::tools::assembly
