#include "app/feature_flag_change.h"

#include "app/account_change.h"
#include "app/log_targets.h"
#include "core/async_mutex.h"
#include "core/log.h"
#include "feature_flags/experimental_presets.h"
#include "shell/window_labels.h"
#include "tools/assembly/connector_ops.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/mcp_connector.h"
#include "tools/connectors/mcp/mcp_servers_file.h"
#include "tools/registry/connector_operations.h"
#include "tools/registry/connectors_changed.h"

#include <vector>

namespace zelvo::app {

using feature_flags::experimental_connector_presets;
using feature_flags::experimental_connectors_enabled;
using feature_flags::feature_flags_to_json;
using feature_flags::is_experimental_server;

namespace {

using tools::connectors::mcp::McpServerConfig;

// Held across one whole flag change. Process-wide, like the flag's effect on the one connector set.
core::AsyncMutex& flag_change_mutex()
{
    static core::AsyncMutex mutex;
    return mutex;
}

// The account's experimental tool servers, in file order.
Result<std::vector<McpServerConfig>> experimental_servers(const account::AccountId& account)
{
    auto servers = TRY(tools::connectors::mcp::load_mcp_servers(account));
    std::erase_if(servers, [](const McpServerConfig& server) { return !is_experimental_server(server.id); });
    return servers;
}

std::string joined_ids(const std::vector<McpServerConfig>& servers)
{
    std::string text;
    for (const auto& server : servers)
        text.append(text.empty() ? "" : ", ").append(server.id);
    return text;
}

// Under the connector set's lock: the experimental presets' connectors leave the registry, in list order.
core::Task<void> unload_experimental_connectors(std::shared_ptr<tools::ToolRegistry> registry)
{
    for (const auto& id : experimental_connector_presets()) {
        std::string connector_id = tools::connectors::mcp::mcp_connector_id(id);
        co_await tools::assembly::unload_connector(registry, std::move(connector_id));
    }
}

// Under the connector set's lock: each kept server's connector is built and put in place, in file order, while
// the registry serves `account`; once it no longer does, the rest are left to the new account's build.
core::Task<void> register_experimental_connectors(shell::App app, std::shared_ptr<tools::ToolRegistry> registry,
    account::AccountId account, std::vector<McpServerConfig> servers, tools::assembly::StillActive still_active)
{
    if (servers.empty())
        co_return;
    log::info(kFeatureFlagsLogTarget, "registering experimental tool servers: {}", joined_ids(servers));
    std::shared_ptr<const tools::auth::SecretStore> store = tools::auth::AccountSecretStore::for_account(account);
    for (auto& server : servers) {
        const std::string id = server.id;
        auto connector = co_await tools::connectors::mcp::build_mcp_connector(app, account, std::move(server), store);
        if (!still_active()) {
            log::info(kFeatureFlagsLogTarget,
                "the account changed while experimental servers were registered; {} and later ones were not",
                tools::connectors::mcp::mcp_connector_id(id));
            co_return;
        }
        co_await tools::replace_mcp_connector(registry, std::move(connector));
    }
}

// Steps 3 to 5 under the connector set's lock, with the account active when it was taken. A server list that
// cannot be read leaves the flag as it was and ends the call with its text (`outcome`).
core::Task<void> change_flag(shell::App app, std::shared_ptr<DesktopFeatureFlags> flags,
    std::shared_ptr<tools::ToolRegistry> registry, FeatureFlags wanted, std::shared_ptr<Result<void>> outcome,
    std::optional<AccountId> account, tools::assembly::StillActive still_active)
{
    const bool on = wanted.experimental_connectors;
    std::vector<McpServerConfig> kept;
    if (account && on) {
        auto read = [account = *account] { return experimental_servers(account); };
        auto servers = co_await core::spawn_blocking(std::move(read));
        if (!servers) {
            *outcome = fail(std::move(servers).error());
            co_return;
        }
        kept = std::move(*servers);
    }

    flags->set(wanted);

    if (!on)
        co_await unload_experimental_connectors(std::move(registry));
    else if (account)
        co_await register_experimental_connectors(
            std::move(app), std::move(registry), std::move(*account), std::move(kept), std::move(still_active));
}

} // namespace

core::Json get_desktop_feature_flags(const DesktopFeatureFlags& flags)
{
    return feature_flags_to_json(FeatureFlags { experimental_connectors_enabled(flags) });
}

core::Task<Result<core::Json>> set_desktop_feature_flags(shell::App app, std::string webview_label,
    std::shared_ptr<DesktopFeatureFlags> flags, std::shared_ptr<account::ActiveAccount>,
    std::shared_ptr<tools::ToolRegistry> registry, FeatureFlags wanted)
{
    if (webview_label != shell::kMainWindowLabel)
        co_return fail("only the main webview may report feature flags");

    auto serialised = co_await flag_change_mutex().lock();
    if (experimental_connectors_enabled(*flags) == wanted.experimental_connectors)
        co_return core::Json(nullptr);

    auto outcome = std::make_shared<Result<void>>();
    ConnectorSetChange change = [app, flags, registry, wanted, outcome](
                                    std::optional<AccountId> account, tools::assembly::StillActive still_active) {
        return change_flag(app, flags, registry, wanted, outcome, std::move(account), std::move(still_active));
    };
    co_await change_connector_set(app, std::move(change));
    CO_TRY(std::move(*outcome));

    tools::notify_connectors_changed(app);
    co_return core::Json(nullptr);
}

} // namespace zelvo::app
