#pragma once
// A native window of the backend: a GtkWindow holding a GtkOverlay, so that a second web view can lie over the
// first, below the window's menu bar when it has one. Private to the GTK backend. Every method runs on the main
// thread.
//
// GTK owns the native window (it is a toplevel until destroyed); this handle only refers to it weakly, so a
// handle that outlives the window, or is dropped on another thread, is harmless. A method called after the
// window was destroyed fails with "the window <label> is closed".

#include "shell/gtk/gobject_ref.h"
#include "shell/window.h"

#include <memory>
#include <string>

#include <gtk/gtk.h>

namespace zelvo::shell {
struct AppInner;
}

namespace zelvo::shell::gtk {

// A GDK monitor's rectangle in physical pixels.
Monitor monitor_of(GdkMonitor* monitor);

// The native toplevel of the program's window `label`, or nullptr when there is none. Main thread.
GtkWindow* find_toplevel(std::string_view label);

// Puts `menu_bar` at the top of the program's window `label`, above its web views, replacing an earlier one, and
// adds `accelerators` (may be null) to the window. The window takes both over. Main thread.
Result<void> set_menu_bar(std::string_view label, GtkWidget* menu_bar, GtkAccelGroup* accelerators);

class GtkShellWindow final : public Window {
public:
    // Makes the native window, shown only when spec.visible. When it is destroyed, the application forgets it.
    static std::shared_ptr<GtkShellWindow> create(const std::shared_ptr<AppInner>& app, const WindowSpec& spec);
    ~GtkShellWindow() override;

    const std::string& label() const override { return m_label; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> unminimize() override;
    // Asks to close, as the user's close button does: the window event handler may keep the window.
    Result<void> close() override;
    Result<void> set_title(std::string_view title) override;
    Result<bool> is_visible() const override;
    Result<bool> is_minimized() const override;
    Result<bool> is_enabled() const override;
    Result<void> set_enabled(bool enabled) override;
    Result<Bounds> outer_bounds() const override;
    Result<void> move_to(int x, int y) override;
    Result<void> set_always_on_top(bool on_top) override;
    Result<std::optional<Monitor>> monitor() const override;
    Result<Bounds> inner_size() const override;
    // Dark when GTK is asked to prefer a dark theme or the theme's name marks a dark variant ("…-dark", ":dark").
    Result<bool> is_dark() const override;
    void on_window_event(std::function<void(WindowEvent&)> handler) override;

    // The native window, for dialogs it owns; an error once it is gone.
    Result<GObjectRef<GtkWindow>> native_window() const { return native(); }
    // The overlay that holds the web views, or an error once the window is gone.
    Result<GObjectRef<GtkOverlay>> overlay() const;

private:
    explicit GtkShellWindow(std::string label);
    // A strong reference to the native window, or the "closed" error.
    Result<GObjectRef<GtkWindow>> native() const;

    std::string m_label;
    mutable GWeakRef m_window;
};

} // namespace zelvo::shell::gtk
