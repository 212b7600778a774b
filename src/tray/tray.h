#pragma once

#include "core/result.h"
#include "shell/app.h"

#include <functional>
#include <string>
#include <string_view>

namespace zelvo::tray {

inline constexpr std::string_view kLogTarget = "zelvo_lib::tray";
// The tray icon's id; the theme follower finds the icon by it.
inline constexpr std::string_view kTrayId = "zelvo-tray";

// What the menus do that belongs to other owners; handed over by the composition root. Each runs on the main
// thread inside the menu handler and must not wait.
struct TrayActions {
    // Shows, restores and focuses the main window (nothing while an update is required).
    std::function<Result<void>()> show_main_window;
    // Opens the settings overlay without choosing a tab.
    std::function<Result<void>()> show_settings;
    // Starts the tray's update check as a task and returns at once.
    std::function<void()> check_for_updates;
};

// Builds the main window's menu bar (one menu "Zelvo") and the tray icon "zelvo-tray" with its menu, the five
// items shared by both, and installs the one menu handler. `dark`: the main window's theme now, which picks the
// tray image. Fails when the main window does not exist or a menu or the icon cannot be made. Main thread.
Result<void> build_tray(const shell::App& app, bool dark, TrayActions actions);

// What a choice of the menu item `item_id` does (from the tray menu, the menu bar or an accelerator alike); an
// unknown id does nothing. Main thread; returns at once.
void handle_menu_event(const shell::App& app, const TrayActions& actions, std::string_view item_id);

// Re-colours the tray icon "zelvo-tray" for the desktop's theme: the white mark when `dark`, the black one
// otherwise. Fails when there is no tray icon. Main thread.
Result<void> follow_theme(const shell::App& app, bool dark);

} // namespace zelvo::tray
