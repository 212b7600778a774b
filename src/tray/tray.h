#pragma once

#include "core/result.h"
#include "shell/app.h"

namespace zelvo::tray {

// Builds the notification-area icon with its menu and installs the menu's handler. Main thread.
Result<void> build_tray(const shell::App& app);

} // namespace zelvo::tray
