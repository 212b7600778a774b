#include "shell/gtk/toolkit.h"

#include "shell/gtk/main_thread.h"

#include <atomic>
#include <optional>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace zelvo::shell::gtk {

namespace {

// Touched on the main thread only.
std::optional<Result<void>> g_outcome;
std::atomic<bool> g_x11 { false };

} // namespace

Result<void> ensure_toolkit()
{
    if (!on_main_thread())
        return fail(Error(ErrorKind::Internal, "GTK is started on the main thread"));
    if (g_outcome)
        return *g_outcome;
    if (!gtk_init_check(nullptr, nullptr)) {
        g_outcome = fail("cannot open a display (DISPLAY or WAYLAND_DISPLAY must name a running one)");
        return *g_outcome;
    }
    // Global hot keys need X11; keybinder itself is loaded and started with the first one (shortcuts.cpp).
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display))
        g_x11.store(true);
    g_outcome = Result<void> {};
    return *g_outcome;
}

bool toolkit_on_x11()
{
    return g_x11.load();
}

} // namespace zelvo::shell::gtk
