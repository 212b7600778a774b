#pragma once
// The set-up routine: run once by the shell on the main thread when its event loop is ready, before any window
// exists. The only place where the managed state is created.

#include "core/result.h"
#include "shell/app.h"
#include "shell/services.h"

namespace zelvo::app {

// Success, or an error whose text the shell treats as fatal. A failed reset of local configuration is no error:
// the routine shows the reset-failed dialog and returns at once with success.
Result<void> setup_app(shell::App& app);

// The global hot key handler: on a press, opens quick ask; a release does nothing.
void handle_quick_ask_hotkey(const shell::App& app, const shell::Shortcut& shortcut, shell::ShortcutState state);

} // namespace zelvo::app
