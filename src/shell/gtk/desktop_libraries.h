#pragma once
// The desktop-integration libraries of the GTK backend, loaded on first use instead of at start
// (core/lazy_library.h): libnotify with the first notification or permission question, keybinder with the first
// global hot key, and the app-indicator library (with the dbusmenu and indicator libraries it brings) with the first
// tray icon. None of them is needed before the main window's web view has started loading, so a start no longer
// maps and relocates them before its first frame: the hot key and the tray load theirs after the main window is
// made, and a start that shows no notification never loads libnotify.

#include "core/result.h"

namespace zelvo::shell::gtk {

// Each loads its library once; the error names what is missing. Call before the library's first function. Any
// thread.
Result<void> load_notification_library();
Result<void> load_hot_key_library();
Result<void> load_tray_library();

} // namespace zelvo::shell::gtk
