#pragma once
// The main window "zelvo-window" with its main web view of the same label, and the settings overlay web view
// inside it.

#include "core/guarded.h"
#include "core/result.h"
#include "shell/app.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo::main_window {

// The main window's records are those of its web view.
inline constexpr std::string_view kLogTarget = "zelvo_lib::webview";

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

    // Records the sign-in page's URL, replacing the one recorded before.
    void set(std::string url)
    {
        m_url.with([&](std::optional<std::string>& current) { current = std::move(url); });
    }

    // The recorded URL; none until set() records one.
    std::optional<std::string> url() const
    {
        return m_url.with([](const std::optional<std::string>& current) { return current; });
    }

private:
    core::Guarded<std::optional<std::string>> m_url;
};

// Creates the main window and its web view on the local sign-in page (in test mode the stand-in page, visible
// at once), with the version global and the bridge scripts run before every document's own scripts.
// Main thread.
Result<std::shared_ptr<shell::Window>> create_main_window(const shell::App& app);

// Shows, un-minimises and focuses the main window, stopping at the first step that fails (its error is
// returned). Does nothing, successfully, while an update is required or when there is no main window.
// Main thread.
Result<void> show_main_window(const shell::App& app);

// Finds the settings overlay web view inside the main window or creates it there on "settings.html". Fails with
// "Main window not found" when there is no main window. Main thread.
Result<std::shared_ptr<shell::Webview>> show_settings_overlay(const shell::App& app);

} // namespace zelvo::main_window
