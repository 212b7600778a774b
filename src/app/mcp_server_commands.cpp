#include "app/mcp_server_commands.h"

#include "app/account_change.h"
#include "app/connector_telemetry.h"
#include "core/files.h"
#include "core/log.h"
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

namespace zelvo::app {

namespace {

using core::Json;
using tools::ConnectorState;
using tools::ToolRegistry;
namespace mcp = tools::connectors::mcp;

constexpr std::string_view kToolsLogTarget = "zelvo_lib::tools";
constexpr std::string_view kNoAccount = "no account is signed in";

using StateEdit = std::function<void(ConnectorState&)>;

// The account's stored connector state, changed by `edit` and written back; a missing file counts as the empty
// state. A file that cannot be read or parsed is left as it is (the error), so a later build keeps what it held.
// Blocking.
Result<void> edit_stored_connector_state(const account::AccountId& account, const StateEdit& edit)
{
    auto path = TRY(tools::connector_state_path(account));
    auto text = TRY(core::read_file_if_exists(path));
    ConnectorState state;
    if (text)
        state = TRY(tools::parse_connector_state(*text));
    edit(state);
    return tools::save_connector_state(account, state);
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
                return tools::save_connector_state(account, state);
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

// ---- the two commands under the guard and the lock ----

core::Task<void> save_for_account(shell::App app, std::shared_ptr<ToolRegistry> registry, McpServerConfig server,
    bool featured, std::shared_ptr<Result<void>> outcome, std::optional<account::AccountId> account,
    tools::assembly::StillActive still_active)
{
    if (!account) {
        *outcome = fail(std::string(kNoAccount));
        co_return;
    }
    auto store = tools::auth::AccountSecretStore::for_account(*account);
    McpServerTarget target { std::move(app), std::move(registry), std::move(*account), std::move(store),
        std::move(still_active) };
    *outcome = co_await save_mcp_server(std::move(target), std::move(server), featured);
}

core::Task<void> remove_for_account(shell::App app, std::shared_ptr<ToolRegistry> registry, std::string server_id,
    bool featured, std::shared_ptr<Result<void>> outcome, std::optional<account::AccountId> account,
    tools::assembly::StillActive still_active)
{
    if (!account) {
        *outcome = fail(std::string(kNoAccount));
        co_return;
    }
    auto store = tools::auth::AccountSecretStore::for_account(*account);
    McpServerTarget target { std::move(app), std::move(registry), std::move(*account), std::move(store),
        std::move(still_active) };
    *outcome = co_await remove_mcp_server(std::move(target), std::move(server_id), featured);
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

core::Task<Result<void>> save_mcp_server(McpServerTarget target, McpServerConfig server, bool featured)
{
    const bool registry_serves = target.still_active();
    const std::string connector_id = mcp::mcp_connector_id(server.id);

    auto loaded = co_await load_servers(target.account);
    auto servers = CO_TRY(std::move(loaded));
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
        co_await tools::replace_mcp_connector(target.registry, std::move(connector));
    else
        log::info(
            kToolsLogTarget, "the account changed while {} was saved; its connector was not registered", connector_id);

    if (plan.is_new)
        send_connector_telemetry(target.app, "added", featured);
    co_return Result<void> {};
}

core::Task<Result<void>> remove_mcp_server(McpServerTarget target, std::string server_id, bool featured)
{
    const bool registry_serves = target.still_active();
    const std::string connector_id = mcp::mcp_connector_id(server_id);

    auto loaded = co_await load_servers(target.account);
    auto servers = CO_TRY(std::move(loaded));
    auto plan = plan_mcp_server_removal(std::move(servers), server_id);
    const bool listed = !plan.matches.empty();

    auto cleared = co_await mcp::clear_mcp_credentials(*target.store, server_id, std::move(plan.matches));
    CO_TRY(cleared);
    auto saved = co_await save_servers(target.account, std::move(plan.kept));
    CO_TRY(saved);

    // From here on every failure is passed over: the server is gone from the list and its secrets with it.
    if (target.still_active()) {
        // "has no credentials to forget" and the like change nothing worth reporting.
        auto disconnected = co_await tools::run_disconnect(target.registry, connector_id);
        (void)disconnected;
    }
    if (target.still_active())
        co_await tools::assembly::unload_connector(target.registry, connector_id);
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
    if (listed)
        send_connector_telemetry(target.app, "removed", featured);
    co_return Result<void> {};
}

core::Task<Result<Json>> save_mcp_server_command(CommandContext context, Args args)
{
    McpServerConfig server = args.named<McpServerConfig>("server");
    const bool featured = args.optional_yes_no("featured").value_or(false);
    // Before anything else: a refused id is quoted in the next error, and no file may grow past what it reads.
    if (auto bounded = mcp::check_mcp_server_size(server); !bounded)
        co_return fail(std::move(bounded).error());
    if (!mcp::validate_mcp_server_id(server.id))
        co_return fail("invalid MCP server id: " + server.id);
    auto registry = CO_TRY(require_state<ToolRegistry>(context));
    auto permit = registry->try_begin_operation(mcp::mcp_connector_id(server.id));
    if (!permit)
        co_return fail(permit.error().message());

    auto outcome = std::make_shared<Result<void>>();
    ConnectorSetChange change = [app = context.app, registry, server = std::move(server), featured, outcome](
                                    std::optional<account::AccountId> account,
                                    tools::assembly::StillActive still_active) {
        return save_for_account(app, registry, server, featured, outcome, std::move(account), std::move(still_active));
    };
    co_await change_connector_set(context.app, std::move(change));
    CO_TRY(std::move(*outcome));
    co_return Json(nullptr);
}

core::Task<Result<Json>> remove_mcp_server_command(CommandContext context, Args args)
{
    std::string server_id = args.text("serverId");
    const bool featured = args.optional_yes_no("featured").value_or(false);
    auto registry = CO_TRY(require_state<ToolRegistry>(context));
    // A running connect or warm-up of the server is stopped rather than waited for: it may be a sign-in waiting
    // for the browser or a server that never ends its tool list.
    auto permit = co_await registry->begin_change_stopping_connect(mcp::mcp_connector_id(server_id));
    if (!permit)
        co_return fail(permit.error().message());

    auto outcome = std::make_shared<Result<void>>();
    ConnectorSetChange change
        = [app = context.app, registry, server_id = std::move(server_id), featured, outcome](
              std::optional<account::AccountId> account, tools::assembly::StillActive still_active) {
              return remove_for_account(
                  app, registry, server_id, featured, outcome, std::move(account), std::move(still_active));
          };
    co_await change_connector_set(context.app, std::move(change));
    CO_TRY(std::move(*outcome));
    co_return Json(nullptr);
}

} // namespace zelvo::app
