#include "app/settings_commands.h"

#include "account/active_account.h"
#include "app/account_change.h"
#include "app/feature_flag_change.h"
#include "feature_flags/desktop_feature_flags.h"
#include "settings/commands.h"
#include "tools/assembly/connector_ops.h"
#include "tools/registry/tool_registry.h"

namespace zelvo::app {

namespace {

// The local connectors follow a settings save only while the saved account is still the active one.
core::Task<void> rebuild_if_active(std::shared_ptr<tools::ToolRegistry> registry, account::AccountId account,
    settings::AccountSettings saved, std::optional<AccountId> active, tools::assembly::StillActive still_active)
{
    if (active != account)
        co_return;
    co_await tools::assembly::rebuild_local_connectors(std::move(registry), std::move(saved), std::move(still_active));
}

} // namespace

Result<core::Json> get_app_settings_command(CommandContext& context, const Args&)
{
    auto active = TRY(require_state<account::ActiveAccount>(context));
    return settings::get_app_settings(*active);
}

core::Task<Result<core::Json>> save_app_settings_command(CommandContext context, Args args)
{
    auto active = CO_TRY(require_state<account::ActiveAccount>(context));
    auto registry = CO_TRY(require_state<tools::ToolRegistry>(context));
    settings::AppSettings settings = args.named<settings::AppSettings>("settings");
    settings::LocalConnectorsRebuild rebuild = [app = context.app, registry](
                                                   account::AccountId account, settings::AccountSettings saved) {
        ConnectorSetChange change
            = [registry, account, saved](std::optional<AccountId> active, tools::assembly::StillActive still_active) {
                  return rebuild_if_active(registry, account, saved, std::move(active), std::move(still_active));
              };
        return change_connector_set(app, std::move(change));
    };
    auto result = co_await settings::save_app_settings(context.app, active, std::move(settings), std::move(rebuild));
    co_return result;
}

Result<core::Json> get_desktop_feature_flags_command(CommandContext& context, const Args&)
{
    auto flags = TRY(require_state<feature_flags::DesktopFeatureFlags>(context));
    return get_desktop_feature_flags(*flags);
}

core::Task<Result<core::Json>> set_desktop_feature_flags_command(CommandContext context, Args args)
{
    auto flags = CO_TRY(require_state<feature_flags::DesktopFeatureFlags>(context));
    auto active = CO_TRY(require_state<account::ActiveAccount>(context));
    auto registry = CO_TRY(require_state<tools::ToolRegistry>(context));
    feature_flags::FeatureFlags wanted = args.named<feature_flags::FeatureFlags>("flags");
    std::string webview = context.caller.webview_label;
    auto result = co_await set_desktop_feature_flags(context.app, std::move(webview), flags, active, registry, wanted);
    co_return result;
}

} // namespace zelvo::app
