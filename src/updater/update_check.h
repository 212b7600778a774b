#pragma once

#include "shell/app.h"

namespace zelvo::updater {

// Starts the background update check at most once per process (never in test mode). Any thread.
void start_background_update_check(const shell::App& app);

} // namespace zelvo::updater
