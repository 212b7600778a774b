#include "shell/gtk/gtk_window.h"

#include "shell/app_inner.h"
#include "shell/gtk/main_thread.h"

namespace zelvo::shell::gtk {

namespace {

constexpr const char* kStateKey = "zelvo-window-state";

// What the native window knows about itself; attached to the GtkWindow and freed with it.
struct WindowState {
    std::string label;
    std::weak_ptr<AppInner> app;
    std::function<void(WindowEvent&)> handler;
    GtkOverlay* overlay { nullptr }; // a child of the window, alive as long as the window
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
    return static_cast<WindowState*>(g_object_get_data(G_OBJECT(window), kStateKey));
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

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    auto* state = static_cast<WindowState*>(data);
    state->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

} // namespace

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
    if (spec.center)
        gtk_window_set_position(native, GTK_WIN_POS_CENTER);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show(overlay);

    auto* state = new WindowState;
    state->label = spec.label;
    state->app = app;
    state->overlay = GTK_OVERLAY(overlay);
    g_object_set_data_full(
        G_OBJECT(window), kStateKey, state, [](gpointer data) { delete static_cast<WindowState*>(data); });
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), state);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), state);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), state);
    g_signal_connect(window, "show", G_CALLBACK(on_show), state);
    g_signal_connect(window, "hide", G_CALLBACK(on_hide), state);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), state);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), state);

    std::shared_ptr<GtkShellWindow> handle(new GtkShellWindow(spec.label));
    g_weak_ref_set(&handle->m_window, window);
    if (spec.visible)
        gtk_widget_show(window);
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

void GtkShellWindow::on_window_event(std::function<void(WindowEvent&)> handler)
{
    auto window = native();
    if (window)
        state_of(GTK_WIDGET(window->get()))->handler = std::move(handler);
}

} // namespace zelvo::shell::gtk
