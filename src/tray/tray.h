#pragma once

#include "core/result.h"
#include "shell/app.h"

#include <string_view>

namespace zelvo::tray {

inline constexpr std::string_view kLogTarget = "zelvo_lib::tray";

// Builds the notification-area icon with its menu and installs the menu's handler. Main thread.
Result<void> build_tray(const shell::App& app);

} // namespace zelvo::tray
