#include "app/feature_flag_change.h"

#include "app/account_change.h"
#include "app/log_targets.h"
#include "core/async_mutex.h"
#include "core/log.h"
#include "feature_flags/experimental_presets.h"
#include "shell/window_labels.h"
#include "tools/assembly/connector_ops.h"
#include "tools/connectors/mcp/mcp_servers_file.h"
#include "tools/registry/connectors_changed.h"

#include <vector>

namespace zelvo::app {

using feature_flags::experimental_connector_presets;
using feature_flags::experimental_connectors_enabled;
using feature_flags::feature_flags_to_json;
using feature_flags::is_experimental_server;

namespace {

// Held across one whole flag change. Process-wide, like the flag's effect on the one connector set.
core::AsyncMutex& flag_change_mutex()
{
    static core::AsyncMutex mutex;
    return mutex;
}

// The ids of the account's experimental tool servers, in file order.
Result<std::vector<std::string>> experimental_server_ids(const account::AccountId& account)
{
    auto servers = TRY(tools::connectors::mcp::load_mcp_servers(account));
    std::vector<std::string> kept;
    for (auto& server : servers) {
        if (is_experimental_server(server.id))
            kept.push_back(std::move(server.id));
    }
    return kept;
}

std::string joined(const std::vector<std::string>& ids)
{
    std::string text;
    for (const auto& id : ids)
        text.append(text.empty() ? "" : ", ").append(id);
    return text;
}

// Under the connector set's lock: the experimental presets' connectors leave the registry, in list order.
core::Task<void> unload_experimental_connectors(std::shared_ptr<tools::ToolRegistry> registry)
{
    for (const auto& id : experimental_connector_presets()) {
        std::string connector_id = "mcp-" + id;
        co_await tools::assembly::unload_connector(registry, std::move(connector_id));
    }
}

} // namespace

core::Json get_desktop_feature_flags(const DesktopFeatureFlags& flags)
{
    return feature_flags_to_json(FeatureFlags { experimental_connectors_enabled(flags) });
}

core::Task<Result<core::Json>> set_desktop_feature_flags(shell::App app, std::string webview_label,
    std::shared_ptr<DesktopFeatureFlags> flags, std::shared_ptr<account::ActiveAccount> active,
    std::shared_ptr<tools::ToolRegistry> registry, FeatureFlags wanted)
{
    if (webview_label != shell::kMainWindowLabel)
        co_return fail("only the main webview may report feature flags");

    auto serialised = co_await flag_change_mutex().lock();
    const bool on = wanted.experimental_connectors;
    if (experimental_connectors_enabled(*flags) == on)
        co_return core::Json(nullptr);

    auto account = account::active_account_id(*active);
    std::vector<std::string> kept;
    if (account && on) {
        auto read = [account = *account] { return experimental_server_ids(account); };
        auto servers = co_await core::spawn_blocking(std::move(read));
        kept = CO_TRY(servers);
    }

    flags->set(wanted);

    if (on) {
        if (!kept.empty())
            log::info(kFeatureFlagsLogTarget,
                "tool-server connectors are not built yet; experimental servers not registered: {}", joined(kept));
    } else {
        ConnectorSetChange change = [registry](std::optional<AccountId>, tools::assembly::StillActive) {
            return unload_experimental_connectors(registry);
        };
        co_await change_connector_set(app, std::move(change));
    }

    tools::notify_connectors_changed(app);
    co_return core::Json(nullptr);
}

} // namespace zelvo::app
