#include "shell/gtk/window_icon.h"

#include "shell/gtk/toolkit.h"

#include <vector>

#include <gtk/gtk.h>

namespace zelvo::shell::gtk {

namespace {

GdkPixbuf* g_icon = nullptr; // main thread; kept for the life of the process

// _NET_WM_ICON's value: width, height, then each pixel as ARGB, one per element. Elements of format-32
// properties are C longs on the client's side (Xlib's rule, which GDK passes on).
std::vector<unsigned long> net_wm_icon(GdkPixbuf* icon)
{
    const int width = gdk_pixbuf_get_width(icon);
    const int height = gdk_pixbuf_get_height(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    const int channels = gdk_pixbuf_get_n_channels(icon);
    const bool alpha = gdk_pixbuf_get_has_alpha(icon);
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    std::vector<unsigned long> value;
    value.reserve(2 + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    value.push_back(static_cast<unsigned long>(width));
    value.push_back(static_cast<unsigned long>(height));
    for (int y = 0; y < height; ++y) {
        const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x, p += channels) {
            const unsigned long a = alpha ? p[3] : 0xff;
            value.push_back(
                a << 24 | static_cast<unsigned long>(p[0]) << 16 | static_cast<unsigned long>(p[1]) << 8 | p[2]);
        }
    }
    return value;
}

// Runs after GtkWindow's own realize handler (which sets no icon while GDK has none to set): a toplevel without
// an icon of its own gets the program's.
gboolean on_realize(GSignalInvocationHint*, guint, const GValue* params, gpointer)
{
    GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!GTK_IS_WINDOW(object) || !g_icon)
        return TRUE;
    GtkWindow* window = GTK_WINDOW(object);
    if (gtk_window_get_icon(window) || gtk_window_get_icon_name(window))
        return TRUE;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (!native || gdk_window_get_window_type(native) != GDK_WINDOW_TOPLEVEL)
        return TRUE;
    // Made anew for each window (a few at start) rather than kept: half a megabyte for the 256-pixel mark.
    const std::vector<unsigned long> value = net_wm_icon(g_icon);
    gdk_property_change(native, gdk_atom_intern_static_string("_NET_WM_ICON"),
        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
        reinterpret_cast<const guchar*>(value.data()), static_cast<gint>(value.size()));
    return TRUE; // stays installed
}

} // namespace

void install_window_icon(GdkPixbuf* icon)
{
    if (g_icon || !icon)
        return;
    g_icon = GDK_PIXBUF(g_object_ref(icon));
    if (!toolkit_on_x11()) {
        gtk_window_set_default_icon(icon);
        return;
    }
    g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, on_realize, nullptr, nullptr);
}

GdkPixbuf* window_icon()
{
    return g_icon;
}

} // namespace zelvo::shell::gtk
