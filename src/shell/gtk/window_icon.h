#pragma once
// The program's icon on its windows. Private to the GTK backend; main thread only.

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace zelvo::shell::gtk {

// Makes `icon` the icon of every toplevel window that does not set its own, from now on, and the image that
// window_icon() answers. Takes its own reference. Called once; a later call is ignored.
//
// On X11 the icon goes to each window as its _NET_WM_ICON property, written when the window is realized, and
// GDK is given no icon list: from a list, GDK also draws one of its icons (the one farthest from 48 pixels, here
// the whole 256-pixel mark) into an old-style WM_HINTS icon pixmap through cairo's MIT-SHM pool, which keeps a
// 4 MB shared segment with half a megabyte of it resident for the rest of the run, for window managers that
// predate _NET_WM_ICON. Elsewhere (Wayland) it is GTK's default icon.
void install_window_icon(GdkPixbuf* icon);

// The image install_window_icon() was given, or nullptr. Borrowed.
GdkPixbuf* window_icon();

} // namespace zelvo::shell::gtk
