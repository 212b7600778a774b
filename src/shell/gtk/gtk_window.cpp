#include "shell/gtk/gtk_window.h"

#include "shell/app_inner.h"
#include "shell/gtk/main_thread.h"

#include <algorithm>

namespace zelvo::shell::gtk {

namespace {

constexpr const char* kWindowStateKey = "zelvo-window-state";

// What the native window knows about itself; attached to the GtkWindow and freed with it.
struct WindowState {
    std::string label;
    std::weak_ptr<AppInner> app;
    std::function<void(WindowEvent&)> handler;
    GtkBox* content { nullptr }; // the window's child: the menu bar (when set) above the overlay
    GtkOverlay* overlay { nullptr }; // a child of `content`, alive as long as the window
    // A window made hidden and ready to draw: an off-screen window that holds `content` until the first show.
    GtkWidget* parking { nullptr };
    GtkWidget* menu_bar { nullptr }; // a child of `content` once set
    GtkAccelGroup* accelerators { nullptr }; // the menu bar's, added to the window; the window holds it
    bool minimized { false };
    bool destroyed { false }; // between GTK's destroy and the object's end
    bool have_geometry { false };
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };
};

WindowState* state_of(GtkWidget* window)
{
    return static_cast<WindowState*>(g_object_get_data(G_OBJECT(window), kWindowStateKey));
}

// Calls the owner's handler. A copy is called, so that a handler may replace itself while it runs.
void emit(WindowState* state, WindowEventKind kind, bool* prevent_close = nullptr)
{
    auto handler = state->handler;
    if (!handler)
        return;
    WindowEvent event { kind, state->label, prevent_close };
    handler(event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* state = static_cast<WindowState*>(data);
    bool prevent = false;
    guarded("window close request", [&] { emit(state, WindowEventKind::CloseRequested, &prevent); });
    // TRUE keeps the window; FALSE lets GTK destroy it.
    return prevent ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data)
{
    auto* state = static_cast<WindowState*>(data);
    state->destroyed = true;
    if (state->parking) {
        gtk_widget_destroy(state->parking);
        state->parking = nullptr;
    }
    guarded("window destroyed", [&] {
        emit(state, WindowEventKind::Destroyed);
        if (auto app = state->app.lock())
            app->forget_window(state->label);
    });
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data)
{
    guarded("window focus", [&] { emit(static_cast<WindowState*>(data), WindowEventKind::Focused); });
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data)
{
    guarded("window blur", [&] { emit(static_cast<WindowState*>(data), WindowEventKind::Blurred); });
    return FALSE;
}

void on_show(GtkWidget*, gpointer data)
{
    guarded("window shown", [&] { emit(static_cast<WindowState*>(data), WindowEventKind::Shown); });
}

void on_hide(GtkWidget*, gpointer data)
{
    guarded("window hidden", [&] { emit(static_cast<WindowState*>(data), WindowEventKind::Hidden); });
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data)
{
    auto* state = static_cast<WindowState*>(data);
    guarded("window geometry", [&] {
        bool first = !state->have_geometry;
        bool moved = first || event->x != state->x || event->y != state->y;
        bool resized = first || event->width != state->width || event->height != state->height;
        state->have_geometry = true;
        state->x = event->x;
        state->y = event->y;
        state->width = event->width;
        state->height = event->height;
        if (resized)
            emit(state, WindowEventKind::Resized);
        if (moved && !first)
            emit(state, WindowEventKind::Moved);
    });
    return FALSE;
}

// The desktop's theme changed: GtkSettings carries it for every window of the process.
// `data` is the window, whose state is looked up afresh.
void on_theme_setting(GObject*, GParamSpec*, gpointer data)
{
    guarded("window theme", [&] {
        if (auto* state = state_of(GTK_WIDGET(data)); state && !state->destroyed)
            emit(state, WindowEventKind::ThemeChanged);
    });
}

// Shrinks the window's default size to the work area of the monitor it will appear on (the one under the pointer,
// or the primary one) and centres it there, so that no part lies outside the work area.
void keep_inside_work_area(GtkWindow* window, const WindowSpec& spec)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0;
            int y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    if (!monitor)
        monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return;
    GdkRectangle area {};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0)
        return;
    int width = std::min(spec.width, area.width);
    int height = std::min(spec.height, area.height);
    gtk_window_set_default_size(window, width, height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    auto* state = static_cast<WindowState*>(data);
    state->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

// Moves the content of a window made ready while hidden from its off-screen window into the window itself (the
// web views keep their pages and WebKit its drawing set-up); nothing for any other window.
//
// Both windows are realized (create() realizes the window; the shown off-screen window realized the content), so
// gtk_widget_reparent moves the content's GDK windows across and keeps it realized. Removing and adding it instead
// would unrealize it on the way: a web view then drops the frame it holds, and the window's first picture waits
// for the web process to paint and send a new one (tens of milliseconds when idle, hundreds when the machine is
// busy). Kept realized, the first draw after the show is the frame painted off screen. The call is deprecated only
// in favour of removing and adding, which does not keep the realization.
void bring_content_home(GtkWidget* window)
{
    auto* state = state_of(window);
    if (!state->parking)
        return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_reparent(GTK_WIDGET(state->content), window);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_destroy(state->parking);
    state->parking = nullptr;
}

// The surface of the off-screen window that holds a hidden window's content: an image in the program's memory.
// GDK's own is a pixmap on the X server, and each frame drawn there went through the shared-memory pool of the
// uploads of every window of the program; interleaved with the shown windows' frames, the parked window's small
// ones split the pool, and the next whole frame of the main window took pages of it that stayed resident (3.5 MB).
cairo_surface_t* on_parking_surface(GdkWindow* window, gint width, gint height, gpointer)
{
    int scale = gdk_window_get_scale_factor(window);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(surface, scale, scale);
    return surface;
}

} // namespace

Monitor monitor_of(GdkMonitor* monitor)
{
    GdkRectangle area {};
    gdk_monitor_get_geometry(monitor, &area);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Monitor { Bounds { area.x * scale, area.y * scale, area.width * scale, area.height * scale },
        gdk_monitor_is_primary(monitor) != FALSE };
}

GtkWindow* find_toplevel(std::string_view label)
{
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = windows; item && !found; item = item->next) {
        auto* state = state_of(GTK_WIDGET(item->data));
        if (state && !state->destroyed && state->label == label)
            found = GTK_WINDOW(item->data);
    }
    g_list_free(windows);
    return found;
}

Result<void> set_menu_bar(std::string_view label, GtkWidget* menu_bar, GtkAccelGroup* accelerators)
{
    GtkWindow* window = find_toplevel(label);
    if (!window)
        return fail("window not found: " + std::string(label));
    auto* state = state_of(GTK_WIDGET(window));
    if (state->menu_bar)
        gtk_widget_destroy(state->menu_bar);
    if (state->accelerators)
        gtk_window_remove_accel_group(window, state->accelerators);
    state->menu_bar = menu_bar;
    state->accelerators = accelerators;
    gtk_box_pack_start(state->content, menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(menu_bar);
    if (accelerators) {
        gtk_window_add_accel_group(window, accelerators);
        g_object_unref(accelerators);
    }
    return {};
}

GtkShellWindow::GtkShellWindow(std::string label)
    : m_label(std::move(label))
{
    g_weak_ref_init(&m_window, nullptr);
}

GtkShellWindow::~GtkShellWindow()
{
    g_weak_ref_clear(&m_window);
}

std::shared_ptr<GtkShellWindow> GtkShellWindow::create(const std::shared_ptr<AppInner>& app, const WindowSpec& spec)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* native = GTK_WINDOW(window);
    gtk_window_set_title(native, spec.title.c_str());
    gtk_window_set_default_size(native, spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry geometry {};
        geometry.min_width = spec.min_width;
        geometry.min_height = spec.min_height;
        gtk_window_set_geometry_hints(native, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(native, spec.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(native, spec.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(native, spec.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(native, spec.skip_taskbar ? TRUE : FALSE);
    if (spec.keep_inside_work_area)
        keep_inside_work_area(native, spec);
    else if (spec.center)
        gtk_window_set_position(native, GTK_WIN_POS_CENTER);

    if (spec.transparent) {
        // An RGBA visual when a compositor can blend it; without one the window stays opaque.
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual && gdk_screen_is_composited(screen))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    // The web views lie in the overlay, below the menu bar that set_menu_bar may add at the top of the box.
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // WebKit paints no page of an unmapped window, and sets up its painting (threads, GPU contexts and their
    // shaders) at a page's first paint: most of a second under a software renderer, which a hidden window's
    // first show would wait for. An off-screen window is mapped without ever being on screen or taking input, so
    // a window made hidden and ready holds its content there, painted, until its first show.
    GtkWidget* parking = nullptr;
    if (!spec.visible && spec.ready_while_hidden) {
        parking = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(parking), spec.width, spec.height);
        gtk_container_add(GTK_CONTAINER(parking), content);
    } else {
        gtk_container_add(GTK_CONTAINER(window), content);
    }
    gtk_widget_show(content);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_box_pack_end(GTK_BOX(content), overlay, TRUE, TRUE, 0);
    // GTK sizes a window the user cannot resize from its content's request and ignores the default size (an
    // empty content made such a window 200 px high): the content asks for exactly the inner size instead.
    if (!spec.resizable)
        gtk_widget_set_size_request(overlay, spec.width, spec.height);
    gtk_widget_show(overlay);

    auto* state = new WindowState;
    state->label = spec.label;
    state->app = app;
    state->content = GTK_BOX(content);
    state->overlay = GTK_OVERLAY(overlay);
    state->parking = parking;
    g_object_set_data_full(
        G_OBJECT(window), kWindowStateKey, state, [](gpointer data) { delete static_cast<WindowState*>(data); });
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), state);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), state);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), state);
    g_signal_connect(window, "show", G_CALLBACK(on_show), state);
    g_signal_connect(window, "hide", G_CALLBACK(on_hide), state);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), state);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), state);
    // Disconnected when the window goes (the settings object lives as long as the display).
    GtkSettings* settings = gtk_widget_get_settings(window);
    g_signal_connect_object(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_setting), window, GConnectFlags(0));
    g_signal_connect_object(
        settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_setting), window, GConnectFlags(0));

    std::shared_ptr<GtkShellWindow> handle(new GtkShellWindow(spec.label));
    g_weak_ref_set(&handle->m_window, window);
    if (spec.visible)
        gtk_widget_show(window);
    else if (parking) {
        gtk_widget_realize(window);
        gtk_widget_realize(parking);
        g_signal_connect(gtk_widget_get_window(parking), "create-surface", G_CALLBACK(on_parking_surface), nullptr);
        gtk_widget_show(parking);
    }
    return handle;
}

Result<GObjectRef<GtkWindow>> GtkShellWindow::native() const
{
    auto window = strong_from<GtkWindow>(m_window);
    if (!window || state_of(GTK_WIDGET(window.get()))->destroyed)
        return fail("the window " + m_label + " is closed");
    return window;
}

Result<GObjectRef<GtkOverlay>> GtkShellWindow::overlay() const
{
    auto window = TRY(native());
    auto* state = state_of(GTK_WIDGET(window.get()));
    return GObjectRef<GtkOverlay>::adopt(GTK_OVERLAY(g_object_ref(state->overlay)));
}

Result<void> GtkShellWindow::show()
{
    auto window = TRY(native());
    bring_content_home(GTK_WIDGET(window.get()));
    gtk_widget_show(GTK_WIDGET(window.get()));
    return {};
}

Result<void> GtkShellWindow::hide()
{
    auto window = TRY(native());
    gtk_widget_hide(GTK_WIDGET(window.get()));
    return {};
}

Result<void> GtkShellWindow::set_focus()
{
    auto window = TRY(native());
    bring_content_home(GTK_WIDGET(window.get()));
    gtk_window_present(window.get());
    return {};
}

Result<void> GtkShellWindow::unminimize()
{
    auto window = TRY(native());
    gtk_window_deiconify(window.get());
    return {};
}

Result<void> GtkShellWindow::close()
{
    auto window = TRY(native());
    gtk_window_close(window.get());
    return {};
}

Result<void> GtkShellWindow::set_title(std::string_view title)
{
    auto window = TRY(native());
    std::string text(title);
    gtk_window_set_title(window.get(), text.c_str());
    return {};
}

Result<bool> GtkShellWindow::is_visible() const
{
    auto window = TRY(native());
    return gtk_widget_get_visible(GTK_WIDGET(window.get())) != FALSE;
}

Result<bool> GtkShellWindow::is_minimized() const
{
    auto window = TRY(native());
    return state_of(GTK_WIDGET(window.get()))->minimized;
}

Result<bool> GtkShellWindow::is_enabled() const
{
    auto window = TRY(native());
    return gtk_widget_is_sensitive(GTK_WIDGET(window.get())) != FALSE;
}

Result<void> GtkShellWindow::set_enabled(bool enabled)
{
    auto window = TRY(native());
    gtk_widget_set_sensitive(GTK_WIDGET(window.get()), enabled ? TRUE : FALSE);
    return {};
}

Result<Bounds> GtkShellWindow::outer_bounds() const
{
    auto window = TRY(native());
    GtkWidget* widget = GTK_WIDGET(window.get());
    int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk) {
        GdkRectangle frame {};
        gdk_window_get_frame_extents(gdk, &frame);
        return Bounds { frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale };
    }
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(window.get(), &x, &y);
    gtk_window_get_size(window.get(), &width, &height);
    return Bounds { x * scale, y * scale, width * scale, height * scale };
}

Result<void> GtkShellWindow::move_to(int x, int y)
{
    auto window = TRY(native());
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window.get())));
    gtk_window_move(window.get(), x / scale, y / scale);
    return {};
}

Result<void> GtkShellWindow::set_always_on_top(bool on_top)
{
    auto window = TRY(native());
    gtk_window_set_keep_above(window.get(), on_top ? TRUE : FALSE);
    return {};
}

Result<std::optional<Monitor>> GtkShellWindow::monitor() const
{
    auto window = TRY(native());
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.get()));
    if (!gdk)
        return std::optional<Monitor>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor)
        return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(monitor));
}

Result<Bounds> GtkShellWindow::inner_size() const
{
    auto window = TRY(native());
    int width = 0;
    int height = 0;
    gtk_window_get_size(window.get(), &width, &height);
    // The web views get the area below the menu bar. Before the window is laid out the bar has no allocation yet:
    // its natural height is what it will get.
    if (GtkWidget* bar = state_of(GTK_WIDGET(window.get()))->menu_bar; bar && gtk_widget_get_visible(bar)) {
        int bar_height = gtk_widget_get_allocated_height(bar);
        if (!gtk_widget_get_realized(bar))
            gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
        height = std::max(0, height - bar_height);
    }
    return Bounds { 0, 0, width, height };
}

Result<bool> GtkShellWindow::is_dark() const
{
    auto window = TRY(native());
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window.get()));
    if (!settings)
        return false;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    auto ends_with = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return prefer_dark != FALSE || ends_with("-dark") || ends_with(":dark");
}

void GtkShellWindow::on_window_event(std::function<void(WindowEvent&)> handler)
{
    auto window = native();
    if (window)
        state_of(GTK_WIDGET(window->get()))->handler = std::move(handler);
}

} // namespace zelvo::shell::gtk
