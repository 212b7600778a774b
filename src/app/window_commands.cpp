#include "app/window_commands.h"

#include "app_config/event_names.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "main_window/main_window.h"
#include "main_window/settings_open_source.h"
#include "notifications/notifications.h"
#include "quick_ask/commands.h"
#include "quick_ask/pending.h"
#include "settings/device_settings.h"
#include "settings/pending_tab.h"
#include "shell/window_labels.h"

namespace zelvo::app {

Result<core::Json> inject_search_command(CommandContext& context, const Args& args)
{
    auto pending = TRY(require_state<quick_ask::PendingQuickAsk>(context));
    TRY(quick_ask::inject_search(
        context.app, *pending, context.caller.window_label, args.text("query"), core::system_clock()));
    return core::Json(nullptr);
}

Result<core::Json> take_quick_ask_command(CommandContext& context, const Args& args)
{
    auto pending = TRY(require_state<quick_ask::PendingQuickAsk>(context));
    auto question = TRY(
        quick_ask::take_quick_ask(*pending, context.caller.webview_label, args.text("nonce"), core::system_clock()));
    if (!question)
        return core::Json(nullptr);
    return core::Json(std::move(*question));
}

Result<core::Json> hide_search_command(CommandContext& context, const Args&)
{
    TRY(quick_ask::hide_search(context.app, context.caller.window_label));
    return core::Json(nullptr);
}

core::Task<Result<core::Json>> open_settings_window_command(CommandContext context, Args args)
{
    auto source = args.named<main_window::SettingsOpenSource>("source");
    std::optional<std::string> tab;
    if (const auto* given = args.optional_text("tab"))
        tab = *given;
    if (source == main_window::SettingsOpenSource::Hotkey) {
        // The settings hot key can be switched off on this device.
        auto device = co_await core::spawn_blocking([] { return settings::load_app_settings(); });
        const settings::DeviceSettings settings = CO_TRY(device);
        if (!settings.settings_hotkey_enabled)
            co_return core::Json(nullptr);
    }
    auto hooks = CO_TRY(require_state<main_window::ViewHooks>(context));
    if (tab) {
        if (auto pending = context.app.try_state<settings::PendingSettingsTab>())
            pending->set(*tab);
    }
    // Built as a local: a non-trivial temporary inside a co_await expression is miscompiled by g++ 12.
    auto show = [app = context.app, hooks] { return main_window::show_settings_overlay(app, *hooks); };
    auto shown = co_await context.app.on_main(std::move(show));
    CO_TRY(shown);
    if (tab)
        context.app.emit(app_config::kSettingsShowTabEvent, core::Json(*tab));
    co_return core::Json(nullptr);
}

Result<core::Json> close_settings_window_command(CommandContext& context, const Args&)
{
    if (auto overlay = context.app.webview(shell::kSettingsOverlayLabel))
        TRY(overlay->set_visible(false));
    auto main = context.app.webview(shell::kMainWindowLabel);
    if (!main)
        return core::Json(nullptr);
    TRY(main->set_visible(true));
    TRY(main->set_focus());
    return core::Json(nullptr);
}

Result<core::Json> take_pending_settings_tab_command(CommandContext& context, const Args&)
{
    auto pending = TRY(require_state<settings::PendingSettingsTab>(context));
    auto tab = pending->take();
    if (!tab)
        return core::Json(nullptr);
    return core::Json(std::move(*tab));
}

Result<core::Json> desktop_notification_open_settings_command(CommandContext& context, const Args&)
{
    TRY(notifications::open_notification_settings(context.app, context.caller.webview_label));
    return core::Json(nullptr);
}

} // namespace zelvo::app
