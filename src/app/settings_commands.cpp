/*
 * The getters read their managed state and answer at once. The setters take every managed state
 * they need before decoding their arguments, so a missing state fails the command first, and then
 * await the owning module's save or change, whose result is the reply.
 */
#include "app/settings_commands.h"

#include "account/active_account.h"
#include "app/feature_flag_change.h"
#include "feature_flags/desktop_feature_flags.h"
#include "settings/commands.h"
#include "tools/assembly/connector_set.h"

namespace zelvo::app {

using tools::assembly::ConnectorSet;

Result<core::Json> get_app_settings_command(CommandContext& context, const Args&)
{
    auto active = TRY(require_state<account::ActiveAccount>(context));
    return settings::get_app_settings(*active);
}

core::Task<Result<core::Json>> save_app_settings_command(CommandContext context, Args args)
{
    auto active = CO_TRY(require_state<account::ActiveAccount>(context));
    auto set = CO_TRY(require_state<ConnectorSet>(context));
    settings::AppSettings settings = args.named<settings::AppSettings>("settings");
    // The local connectors follow the save only while the saved account is still the active one.
    settings::LocalConnectorsRebuild rebuild = [set](account::AccountId account, settings::AccountSettings saved) {
        // The lambda holds its own copy of the set handle, so the rebuild still has it when the
        // awaited save calls back.
        return set->rebuild_local(std::move(account), std::move(saved));
    };
    // The save gets the shell app and the active account handle as well as the decoded settings.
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
    auto set = CO_TRY(require_state<ConnectorSet>(context));
    feature_flags::FeatureFlags wanted = args.named<feature_flags::FeatureFlags>("flags");
    // The label is copied into a local string, which is then moved into the call, so the context's
    // own label is left as it was.
    std::string webview = context.caller.webview_label;
    auto result = co_await set_desktop_feature_flags(context.app, std::move(webview), set, flags, wanted);
    co_return result;
}

} // namespace zelvo::app
