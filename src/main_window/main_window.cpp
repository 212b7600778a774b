/*
 * Builds and manages the main window and its settings overlay. create_main_window makes one window
 * holding one web view, which loads the local login page (or the test stub), receives the version
 * script and the bridge scripts, and sends its window events to on_main_window_event. The settings
 * overlay is a second web view in the same window, created hidden on first use at the window's
 * inner size. Showing the overlay hides the main view, and each resize refits the overlay. While
 * an update is required, show_main_window and show_settings_overlay return success without showing
 * anything.
 */
#include "main_window/main_window.h"

#include "core/build_info.h"
#include "core/log.h"
#include "core/test_mode.h"
#include "downloads/downloads.h"
#include "shell/window_labels.h"
#include "tray/tray.h"
#include "updater/update_state.h"

namespace zelvo::main_window {

namespace {

// The script that tells the page which program version hosts it: window.zelvoDesktopVersion = "0.5.11";
std::string version_script()
{
    // Dumping through Json quotes and escapes the version, so the script holds a valid string
    // literal whatever the version text is.
    return "window.zelvoDesktopVersion = " + core::Json(std::string(build::kVersion)).dump() + ";";
}

// False when no update state was registered with the app.
bool update_required(const shell::App& app)
{
    auto update = app.try_state<updater::UpdateState>();
    return update && update->is_update_required();
}

// Both views share the hooks for navigation, new windows and responses; only the main view adds
// page-loaded and download hooks.
shell::WebviewSpec governed_view(std::string label, std::string page, const ViewHooks& hooks)
{
    shell::WebviewSpec spec;
    spec.label = std::move(label);
    spec.url = std::move(page);
    spec.on_navigation = hooks.on_navigation;
    spec.on_new_window = hooks.on_new_window;
    spec.on_response = hooks.on_response;
    return spec;
}

} // namespace

Result<std::shared_ptr<shell::Window>> create_main_window(const shell::App& app, const ViewHooks& hooks)
{
    std::string page = "/login.html";
    if (is_e2e_testing()) {
        page = "/e2e_testing_stub.html";
        log::info(kLogTarget, "ZELVO_E2E_TESTING set: loading e2e_testing_stub.html instead of {}", build::kZelvoUrl);
    }

    shell::WindowSpec window_spec;
    window_spec.label = std::string(shell::kMainWindowLabel);
    window_spec.title = std::string(kMainWindowTitle);
    window_spec.width = 1200;
    window_spec.height = 800;
    // Starts hidden except in end-to-end tests; show_main_window makes it visible later.
    window_spec.visible = is_e2e_testing();
    window_spec.center = true;
    window_spec.keep_inside_work_area = true;

    auto webview_spec = governed_view(std::string(shell::kMainWindowLabel), page, hooks);
    webview_spec.on_page_loaded = hooks.on_page_loaded;
    // Downloads of the main web view go to the user's download folder and are recorded for the page's feedback;
    // without the state (a shell assembled without it) the shell cancels them.
    if (auto downloads = app.try_state<downloads::Downloads>())
        downloads::install_download_hooks(webview_spec, app, std::move(downloads));
    // The version script goes in first, ahead of the bridge scripts, which follow in
    // kBridgeScripts order.
    webview_spec.init_scripts.push_back(version_script());
    for (auto name : kBridgeScripts) {
        // Every bridge script ships among the local pages' files: without one the web application would miss a
        // bridge it relies on, so the window is not made.
        auto path = "/scripts/" + std::string(name) + ".js";
        auto* file = app.config().assets.find(path);
        if (!file)
            return fail("the bridge script " + path + " is missing");
        auto text = shell::EmbeddedAssets::content(*file);
        if (!text)
            return fail(text.error().with_context("could not read the bridge script " + path));
        webview_spec.init_scripts.push_back(std::move(*text));
    }

    // Nothing is created until every bridge script has been read, so a missing script fails before
    // any window exists.
    auto window = TRY(app.create_window(window_spec));
    TRY(app.create_webview(shell::kMainWindowLabel, webview_spec));
    // The handler keeps its own copy of app.
    window->on_window_event([app](shell::WindowEvent& event) { on_main_window_event(app, event); });
    return window;
}

Result<void> show_main_window(const shell::App& app)
{
    // Also returns success, with nothing shown, when the main window does not exist.
    if (update_required(app))
        return {};
    auto window = app.window(shell::kMainWindowLabel);
    if (!window)
        return {};
    // Show, unminimize, then focus; the first failure stops the rest.
    TRY(window->show());
    TRY(window->unminimize());
    TRY(window->set_focus());
    return {};
}

bool main_window_is_dark(const shell::App& app)
{
    auto window = app.window(shell::kMainWindowLabel);
    if (!window)
        return false;
    // A failed theme query counts as light.
    return window->is_dark().value_or(false);
}

void on_main_window_event(const shell::App& app, shell::WindowEvent& event)
{
    switch (event.kind) {
    case shell::WindowEventKind::Resized:
        // fit_settings_overlay does nothing while no overlay exists, so early resizes are
        // harmless.
        if (auto fitted = fit_settings_overlay(app); !fitted)
            log::warn(kEventLogTarget, "failed to resize settings overlay: {}", fitted.error().text());
        break;
    case shell::WindowEventKind::CloseRequested: {
        // The window is never closed by the user: the program keeps running and the window comes back as it was.
        if (event.prevent_close)
            *event.prevent_close = true;
        // A failure to hide is only logged; the close stays prevented either way.
        auto window = app.window(shell::kMainWindowLabel);
        if (!window)
            break;
        if (auto hidden = window->hide(); !hidden)
            log::warn(kEventLogTarget, "failed to hide main window: {}", hidden.error().text());
        break;
    }
    case shell::WindowEventKind::ThemeChanged:
        if (auto recoloured = tray::follow_theme(app, main_window_is_dark(app)); !recoloured)
            log::warn(tray::kLogTarget, "failed to update tray icon for theme: {}", recoloured.error().text());
        break;
    default:
        break;
    }
}

Result<void> show_settings_overlay(const shell::App& app, const ViewHooks& hooks)
{
    if (update_required(app))
        return {};
    TRY(show_main_window(app));
    // Created only once; later calls reuse the overlay and just refit it, hide the main view and
    // show the overlay.
    if (!app.webview(shell::kSettingsOverlayLabel)) {
        auto window = app.window(shell::kMainWindowLabel);
        if (!window)
            return fail("Main window not found");
        auto size = TRY(window->inner_size());
        auto spec = governed_view(std::string(shell::kSettingsOverlayLabel), "/settings.html", hooks);
        spec.bounds = shell::Bounds { 0, 0, size.width, size.height };
        spec.visible = false;
        auto overlay = TRY(app.create_webview(shell::kMainWindowLabel, spec));
        TRY(overlay->set_visible(false));
    }
    // Refitted on every showing as well as on each resize.
    TRY(fit_settings_overlay(app));
    // The main view is hidden, not destroyed, so its page keeps its state; nothing in this file
    // makes it visible again.
    if (auto main = app.webview(shell::kMainWindowLabel))
        TRY(main->set_visible(false));
    auto overlay = app.webview(shell::kSettingsOverlayLabel);
    if (!overlay)
        return fail("Settings view not found");
    TRY(overlay->set_visible(true));
    TRY(overlay->set_focus());
    return {};
}

// Succeeds with nothing to do when there is no overlay; otherwise the overlay is set to cover the
// window's whole inner area from the origin.
Result<void> fit_settings_overlay(const shell::App& app)
{
    auto overlay = app.webview(shell::kSettingsOverlayLabel);
    if (!overlay)
        return {};
    auto window = app.window(shell::kMainWindowLabel);
    if (!window)
        return fail("Main window not found");
    auto size = TRY(window->inner_size());
    TRY(overlay->set_bounds(shell::Bounds { 0, 0, size.width, size.height }));
    return {};
}

} // namespace zelvo::main_window
