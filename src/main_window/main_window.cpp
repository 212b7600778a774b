#include "main_window/main_window.h"

#include "core/build_info.h"
#include "core/log.h"
#include "core/test_mode.h"
#include "shell/window_labels.h"
#include "updater/update_state.h"

namespace zelvo::main_window {

namespace {

// The script that tells the page which program version hosts it: window.zelvoDesktopVersion = "0.5.11";
std::string version_script()
{
    return "window.zelvoDesktopVersion = " + core::Json(std::string(build::kVersion)).dump() + ";";
}

} // namespace

Result<std::shared_ptr<shell::Window>> create_main_window(const shell::App& app)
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
    window_spec.visible = is_e2e_testing();
    window_spec.center = true;

    shell::WebviewSpec webview_spec;
    webview_spec.label = std::string(shell::kMainWindowLabel);
    webview_spec.url = page;
    webview_spec.init_scripts.push_back(version_script());
    for (auto name : kBridgeScripts) {
        // A bridge script ships among the local pages' files; one that this build does not have yet is left out.
        auto path = "/scripts/" + std::string(name) + ".js";
        if (auto* file = app.config().assets.find(path)) {
            auto text = shell::EmbeddedAssets::content(*file);
            if (!text)
                return fail(text.error().with_context("could not read the bridge script " + path));
            webview_spec.init_scripts.push_back(std::move(*text));
        }
    }
    // A request to open a new window is always refused: the main web view never spawns native windows.
    webview_spec.on_new_window = [](const shell::NewWindowRequest&) {};

    auto window = TRY(app.create_window(window_spec));
    TRY(app.create_webview(shell::kMainWindowLabel, webview_spec));
    return window;
}

Result<void> show_main_window(const shell::App& app)
{
    if (auto update = app.try_state<updater::UpdateState>(); update && update->update_required.load())
        return {};
    auto window = app.window(shell::kMainWindowLabel);
    if (!window)
        return {};
    TRY(window->show());
    TRY(window->unminimize());
    TRY(window->set_focus());
    return {};
}

Result<std::shared_ptr<shell::Webview>> show_settings_overlay(const shell::App& app)
{
    if (!app.window(shell::kMainWindowLabel))
        return fail("Main window not found");
    if (auto overlay = app.webview(shell::kSettingsOverlayLabel))
        return overlay;
    shell::WebviewSpec spec;
    spec.label = std::string(shell::kSettingsOverlayLabel);
    spec.url = "/settings.html";
    spec.transparent = true;
    return app.create_webview(shell::kMainWindowLabel, spec);
}

} // namespace zelvo::main_window
