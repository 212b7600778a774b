/*
 * Bodies of the quick-ask, settings, theme, notification, download and PDF commands, each reading
 * its arguments from Args and its managed state through the command context. The plain functions
 * answer on the delivering thread. The coroutines move settings, session-bus and file-manager work
 * to the blocking pool with spawn_blocking, and overlay work to the main thread with on_main. Each
 * job captures the app handle and the shared states by value, so it needs nothing from the
 * awaiting frame. A state that must exist is taken with require_state and its absence is the
 * reply's error; an optional one is taken with try_state and skipped or answered with a fixed
 * text.
 */
#include "app/window_commands.h"

#include "account/active_account.h"
#include "app/theme.h"
#include "app_config/event_names.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "downloads/downloads.h"
#include "main_window/main_window.h"
#include "main_window/settings_open_source.h"
#include "notifications/notifications.h"
#include "pdf_export/pdf_export.h"
#include "quick_ask/commands.h"
#include "quick_ask/pending.h"
#include "settings/device_settings.h"
#include "settings/pending_tab.h"
#include "shell/backend.h"
#include "shell/window_labels.h"

namespace zelvo::app {

Result<core::Json> inject_search_command(CommandContext& context, const Args& args)
{
    auto pending = TRY(require_state<quick_ask::PendingQuickAsk>(context));
    // The quick-ask state is addressed by the caller's window label, and the clock is passed in
    // rather than read inside quick_ask.
    TRY(quick_ask::inject_search(
        context.app, *pending, context.caller.window_label, args.text("query"), core::system_clock()));
    return core::Json(nullptr);
}

Result<core::Json> take_quick_ask_command(CommandContext& context, const Args& args)
{
    auto pending = TRY(require_state<quick_ask::PendingQuickAsk>(context));
    auto question = TRY(
        quick_ask::take_quick_ask(*pending, context.caller.webview_label, args.text("nonce"), core::system_clock()));
    // An empty result replies null, not an error.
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
    // Only the hot-key source reads the device settings. A switched-off hot key replies null and
    // shows nothing, and a failed settings load is the reply's error.
    if (source == main_window::SettingsOpenSource::Hotkey) {
        // The settings hot key can be switched off on this device.
        auto device = co_await core::spawn_blocking([] { return settings::load_app_settings(); });
        const settings::DeviceSettings settings = CO_TRY(device);
        if (!settings.settings_hotkey_enabled)
            co_return core::Json(nullptr);
    }
    auto hooks = CO_TRY(require_state<main_window::ViewHooks>(context));
    // The pending tab is set before the overlay is shown. Without a PendingSettingsTab state, the
    // tab reaches the page only through the event at the end.
    if (tab) {
        if (auto pending = context.app.try_state<settings::PendingSettingsTab>())
            pending->set(*tab);
    }
    // Built as a local: a non-trivial temporary inside a co_await expression is miscompiled by g++ 12.
    auto show = [app = context.app, hooks] { return main_window::show_settings_overlay(app, *hooks); };
    // A failed show is the reply's error, and the tab event is then never emitted.
    auto shown = co_await context.app.on_main(std::move(show));
    CO_TRY(shown);
    if (tab)
        context.app.emit(app_config::kSettingsShowTabEvent, core::Json(*tab));
    co_return core::Json(nullptr);
}

Result<core::Json> close_settings_window_command(CommandContext& context, const Args&)
{
    // A missing overlay is skipped and a missing main webview ends with null; any visibility or
    // focus failure is the reply's error.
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

Result<core::Json> report_web_theme_command(CommandContext& context, const Args& args)
{
    auto state = TRY(require_state<WebThemeState>(context));
    auto theme = args.named<WebTheme>("theme");
    // The change event goes out only when the stored theme changed: a second "dark" report after
    // "dark" emits nothing.
    if (state->store(theme))
        context.app.emit(app_config::kWebThemeChangedEvent, core::Json(web_theme_name(theme)));
    return core::Json(nullptr);
}

Result<core::Json> get_web_theme_command(CommandContext& context, const Args&)
{
    auto state = TRY(require_state<WebThemeState>(context));
    // Before the first report there is no theme, and the reply is null.
    if (auto theme = state->get())
        return core::Json(web_theme_name(*theme));
    return core::Json(nullptr);
}

// The notification service waits on the session bus, so the permission check and the showing run on the blocking
// pool; the caller is checked first, before any state is looked up.
core::Task<Result<core::Json>> desktop_notification_show_command(CommandContext context, Args args)
{
    CO_TRY(notifications::require_notification_webview(context.caller.webview_label));
    auto active = CO_TRY(require_state<account::ActiveAccount>(context));
    // The job runs on the blocking pool, so it captures the app, the account state, the caller's
    // label, the userId and the notification text by value.
    auto job = [app = context.app, active, label = context.caller.webview_label, user = args.text("userId"),
                   notification = shell::Notification { args.text("title"), args.text("body") }] {
        return notifications::show_desktop_notification(
            app.backend().notifications(), *active, label, user, notification);
    };
    auto shown = co_await core::spawn_blocking(std::move(job));
    CO_TRY(shown);
    co_return core::Json(nullptr);
}

namespace {

// Shared by both permission commands: checks the caller's webview, then asks the notification
// backend on the blocking pool.
core::Task<Result<bool>> notification_permission(const CommandContext& context)
{
    CO_TRY(notifications::require_notification_webview(context.caller.webview_label));
    auto job = [app = context.app] { return notifications::notifications_permitted(app.backend().notifications()); };
    co_return co_await core::spawn_blocking(std::move(job));
}

} // namespace

core::Task<Result<core::Json>> desktop_notification_permission_state_command(CommandContext context, Args)
{
    auto permitted = co_await notification_permission(context);
    // Maps the answer to "granted" or "denied"; a refused caller or a failed check is the reply's
    // error.
    co_return core::Json(CO_TRY(permitted) ? "granted" : "denied");
}

core::Task<Result<core::Json>> desktop_notification_permission_command(CommandContext context, Args)
{
    auto permitted = co_await notification_permission(context);
    // The same answer, as a JSON boolean.
    co_return core::Json(CO_TRY(permitted));
}

core::Task<Result<core::Json>> reveal_download_command(CommandContext context, Args args)
{
    // Each refusal here replies with one of the fixed texts from the downloads module.
    if (context.caller.webview_label != shell::kMainWindowLabel)
        co_return fail(std::string(downloads::kWebviewError));
    auto state = context.app.try_state<downloads::Downloads>();
    if (!state)
        co_return fail(std::string(downloads::kStateUnavailableError));
    // An id that the Downloads state does not find fails with the no-longer-available text.
    auto path = state->find(args.text("id"));
    if (!path)
        co_return fail(std::string(downloads::kNoLongerAvailableError));
    auto job = [app = context.app, path = *path] {
        return downloads::reveal_in_file_manager(app.backend().launcher(), path);
    };
    auto revealed = co_await core::spawn_blocking(std::move(job));
    // An Internal error from the launcher becomes the generic could-not-show text; any other error
    // is passed on unchanged.
    if (!revealed && revealed.error().kind() == ErrorKind::Internal)
        co_return fail(std::string(downloads::kCouldNotShowError));
    CO_TRY(revealed);
    co_return core::Json(nullptr);
}

core::Task<Result<core::Json>> export_pdf_command(CommandContext context, Args args)
{
    // When PdfExportTiming is absent, a default-constructed timing is used, and the Downloads
    // state is passed on as try_state returned it, present or not.
    auto timing = context.app.try_state<pdf_export::PdfExportTiming>();
    auto export_task
        = pdf_export::export_pdf(context.app, context.caller.webview_label, args.text("html"), args.text("fileName"),
            context.app.try_state<downloads::Downloads>(), timing ? *timing : pdf_export::PdfExportTiming {});
    co_return co_await std::move(export_task);
}

} // namespace zelvo::app
