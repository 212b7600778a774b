#pragma once
// The quick-ask window "search": a borderless, transparent, always-on-top pill at the bottom centre of the monitor
// under the mouse pointer, made at the first press of the quick-ask hot key (or prepared hidden before it) and then
// only shown and hidden.

#include "core/result.h"
#include "shell/app.h"

#include <string_view>

namespace zelvo::quick_ask {

inline constexpr int kSearchWindowWidth = 600;
inline constexpr int kSearchWindowHeight = 102;
// Between the window's bottom edge and the monitor's.
inline constexpr int kSearchWindowBottomGap = 20;

// The window's outer top-left corner on `monitor` for a window of `width` × `height` (physical pixels): centred
// horizontally (integer division toward zero), `kSearchWindowBottomGap` above the monitor's bottom edge (the
// full monitor, not its work area).
std::pair<int, int> search_window_position(const shell::Bounds& monitor, int width, int height);

// The hot key's press: refused with "Update Zelvo to continue" while an update is required; otherwise shows
// (making it at first use) and focuses the quick-ask window, reveals its field, places it on the monitor under
// the pointer (else the window's own, else that of another visible window of the program, else the primary one;
// "No monitors found" when there is none) and keeps it above. A main window that was hidden away stays hidden.
// The first failure ends the attempt and is returned. Main thread.
Result<void> show_quick_ask_window(const shell::App& app);

// Makes the quick-ask window hidden, with its page loaded in the background, so that the hot key's first press
// only has to show it as every later press does: making the window, its web view and loading the page (in the
// main view's web process) take far longer than showing it. Does nothing when the window exists or an update is
// required; returns the error of making it (a press then tries again). Logs "quick-ask window prepared" once its
// page has loaded. Costs the memory of its page and its drawing from then on. Main thread.
Result<void> prepare_quick_ask_window(const shell::App& app);

} // namespace zelvo::quick_ask
