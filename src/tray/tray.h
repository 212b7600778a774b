#pragma once

#include "core/result.h"
#include "shell/app.h"

#include <string_view>

namespace zelvo::tray {

inline constexpr std::string_view kLogTarget = "zelvo_lib::tray";

// Builds the notification-area icon with its menu and installs the menu's handler. Main thread.
Result<void> build_tray(const shell::App& app);

// Re-colours the tray icon "zelvo-tray" for the desktop's theme: the white mark when `dark`, the black one
// otherwise. Does nothing while there is no tray icon (build_tray makes none in this build). Main thread.
Result<void> follow_theme(const shell::App& app, bool dark);

} // namespace zelvo::tray
