#pragma once
// GTK's connection to the display, made once on the main thread. Private to the GTK backend.

#include "core/result.h"

namespace zelvo::shell::gtk {

// Initialises GTK (and the hot-key library on an X11 display) the first time it is called; later calls return
// the first outcome. Main thread only; fails when no display can be opened.
Result<void> ensure_toolkit();
// Whether GTK's display is an X11 display (false before ensure_toolkit succeeded). Any thread.
bool toolkit_on_x11();

} // namespace zelvo::shell::gtk
