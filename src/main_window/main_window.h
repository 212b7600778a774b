#pragma once
// The main window "zelvo-window" with its main web view of the same label, and the settings overlay web view
// laid over that web view inside it.

#include "core/guarded.h"
#include "core/result.h"
#include "shell/app.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo::main_window {

// The creation of the main window writes the web view's records; its events write their own.
inline constexpr std::string_view kLogTarget = "zelvo_lib::webview";
inline constexpr std::string_view kEventLogTarget = "zelvo_lib::main_window";

inline constexpr std::string_view kMainWindowTitle = "Zelvo: Your Private AI Assistant";

// The bridge scripts injected into the main web view after the version global, in this order.
inline constexpr std::string_view kBridgeScripts[] = {
    "connectors",
    "settings-hotkey",
    "account-identity",
    "schedules",
    "notifications",
    "skills",
    "quick-ask",
    "download-feedback",
    "theme-reporter",
};

// The sign-in page the main web view returns to when the web application's session ends (managed state).
// Thread-safe: each operation is one short locked step.
class LoginPage {
public:
    static constexpr std::string_view kStateName = "LoginPage";

    // Records `url` when no page is recorded yet; true when it was recorded by this call. The first record is
    // kept for the life of the process.
    bool remember_first(const std::string& url)
    {
        return m_url.with([&](std::optional<std::string>& current) {
            if (current)
                return false;
            current = url;
            return true;
        });
    }

    // The recorded URL; none until remember_first() records one.
    std::optional<std::string> url() const
    {
        return m_url.with([](const std::optional<std::string>& current) { return current; });
    }

private:
    core::Guarded<std::optional<std::string>> m_url;
};

// The navigation handlers of the main web view, which the settings overlay shares (managed state, registered by
// the set-up routine before the main window is created; immutable afterwards). Each runs on the main thread.
struct ViewHooks {
    static constexpr std::string_view kStateName = "MainViewHooks";

    std::function<shell::NavigationDecision(const shell::NavigationRequest&)> on_navigation;
    std::function<void(const shell::NewWindowRequest&)> on_new_window;
    std::function<shell::NavigationDecision(const shell::NavigationRequest&)> on_response;
    // The main web view's only (the overlay has none): each time its top frame has finished loading a page, with
    // the page's URL (also after a load that failed).
    std::function<void(const std::string& url)> on_page_loaded;
};

// Creates the main window and its web view on the local sign-in page (in test mode the stand-in page, visible at
// once), 1200×800 centred inside the work area, with the version global and the bridge scripts run before every
// top-level document's own scripts, `hooks` governing its navigations and the download hooks over the Downloads
// state; installs on_main_window_event.
// Main thread.
Result<std::shared_ptr<shell::Window>> create_main_window(const shell::App& app, const ViewHooks& hooks);

// Shows, un-minimises and focuses the main window, stopping at the first step that fails (its error is
// returned). Does nothing, successfully, while an update is required or when there is no main window.
// Main thread.
Result<void> show_main_window(const shell::App& app);

// True only when the main window exists and the desktop shows it dark; false otherwise or when that cannot be read.
// Main thread.
bool main_window_is_dark(const shell::App& app);

// The main window's events: a close request hides the window (the program lives on), a resize re-fits the
// settings overlay, a theme change re-colours the tray icon. Main thread.
void on_main_window_event(const shell::App& app, shell::WindowEvent& event);

// Shows the settings overlay over the whole main web view, creating it hidden on "settings.html" at its first use
// (with `hooks` governing its navigations), after showing the main window; hides the main web view and focuses
// the overlay. Does nothing while an update is required. Errors: "Main window not found", "Settings view not
// found", or the shell's text of a failed window or web-view step. Main thread.
Result<void> show_settings_overlay(const shell::App& app, const ViewHooks& hooks);

// Places the settings overlay, when it exists, over the main window's whole client area. "Main window not found"
// when the window is gone. Main thread.
Result<void> fit_settings_overlay(const shell::App& app);

} // namespace zelvo::main_window
