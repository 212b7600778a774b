#include "shell/gtk/gtk_backend.h"

#include "core/lifetime.h"
#include "shell/app.h"
#include "shell/app_inner.h"
#include "shell/gtk/desktop_launch.h"
#include "shell/gtk/gtk_dialogs.h"
#include "shell/gtk/gtk_webview.h"
#include "shell/gtk/gtk_window.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/menus.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/pdf_renderer.h"
#include "shell/gtk/shortcuts.h"
#include "shell/gtk/toolkit.h"
#include "shell/gtk/web_context.h"
#include "shell/gtk/window_icon.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <glib.h>
#include <gtk/gtk.h>

namespace zelvo::shell::gtk {

namespace {

// Every window the program makes carries the program's icon unless it sets its own, decoded here once. An icon
// that does not decode leaves the desktop's default and says why. Main thread.
void set_default_icon(const std::optional<PngImage>& icon)
{
    if (!icon || icon->bytes.empty())
        return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader)
        return;
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, icon->bytes.data(), icon->bytes.size(), &error) != FALSE;
    // A loader is closed once in every case; after a failed write, its closing error is of no further interest.
    const bool decoded = written ? gdk_pixbuf_loader_close(loader, &error) != FALSE
                                 : (gdk_pixbuf_loader_close(loader, nullptr), false);
    if (!decoded) {
        std::fprintf(stderr, "zelvo: the window icon does not decode: %s\n", error ? error->message : "unknown error");
        g_clear_error(&error);
    } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        install_window_icon(pixbuf);
    }
    g_object_unref(loader);
}

class GtkBackend final : public Backend {
public:
    explicit GtkBackend(GtkOptions options)
        : m_options(std::move(options))
        , m_notifications(m_options.notification_app_name, m_options.notification_desktop_entry)
    {
        set_main_thread();
    }

    int run(const App&, std::function<void()> on_ready) override
    {
        set_main_thread();
        if (auto started = ensure_toolkit(); !started) {
            std::fprintf(stderr, "zelvo: %s\n", started.error().text().c_str());
            return 1;
        }
        m_loop = g_main_loop_new(nullptr, FALSE);
        post_to_main(std::move(on_ready));
        g_main_loop_run(m_loop);
        g_main_loop_unref(m_loop);
        m_loop = nullptr;
        return m_exit_code.load();
    }

    void request_exit(int code) override
    {
        // The first request decides the code.
        bool expected = false;
        if (m_exit_requested.compare_exchange_strong(expected, true))
            m_exit_code.store(code);
        // Posted work may run after this backend is gone (an exit asked for just before the last handle of the
        // application was dropped): it reaches the loop only while the backend lives.
        post_to_main(m_lifetime.bind([this] {
            if (m_loop)
                g_main_loop_quit(m_loop);
        }));
    }

    void post(std::function<void()> work) override { post_to_main(std::move(work)); }
    bool on_main_thread() const override { return gtk::on_main_thread(); }

    Result<std::shared_ptr<Window>> create_window(const App& app, const WindowSpec& spec) override
    {
        TRY(ensure_toolkit());
        if (!m_default_icon_set) {
            m_default_icon_set = true;
            set_default_icon(app.config().default_window_icon);
        }
        return std::static_pointer_cast<Window>(GtkShellWindow::create(app.inner(), spec));
    }

    Result<std::shared_ptr<Webview>> create_webview(
        const App& app, const std::shared_ptr<Window>& window, const WebviewSpec& spec) override
    {
        TRY(ensure_toolkit());
        auto* native_window = dynamic_cast<GtkShellWindow*>(window.get());
        if (!native_window)
            return fail(Error(ErrorKind::Internal, "the window " + window->label() + " is not a GTK window"));
        if (!m_context)
            m_context = TRY(WebContext::create(m_options, app.inner()));
        std::shared_ptr<Webview> process_of;
        if (!spec.share_web_process_with.empty())
            process_of = app.webview(spec.share_web_process_with);
        auto webview = TRY(GtkShellWebview::create(app.inner(), *native_window, spec, *m_context, m_notifications,
            dynamic_cast<const GtkShellWebview*>(process_of.get())));
        return std::static_pointer_cast<Webview>(webview);
    }

    std::vector<Monitor> monitors() override
    {
        std::vector<Monitor> found;
        if (!ensure_toolkit())
            return found;
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i)
            if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
                found.push_back(monitor_of(monitor));
        return found;
    }

    std::optional<std::pair<int, int>> pointer_position() override
    {
        if (!ensure_toolkit())
            return std::nullopt;
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return std::nullopt;
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // GDK gives application pixels: the monitor under them says how many physical pixels each one is.
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        int scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
        return std::pair { x * scale, y * scale };
    }

    DialogService& dialogs() override { return m_dialogs; }
    NotificationService& notifications() override { return m_notifications; }
    ShortcutService& shortcuts() override { return m_shortcuts; }
    BrowserOpener& browser() override { return m_browser; }
    SystemLauncher& launcher() override { return m_launcher; }
    MenuService& menus() override { return m_menus; }
    PdfRenderer& pdf_renderer() override { return m_pdf_renderer; }

private:
    GtkOptions m_options;
    GMainLoop* m_loop { nullptr }; // main thread; set while run() runs the loop
    std::atomic<bool> m_exit_requested { false };
    std::atomic<int> m_exit_code { 0 };
    std::unique_ptr<WebContext> m_context; // made with the first web view
    GtkDialogs m_dialogs;
    LibnotifyNotifications m_notifications;
    KeybinderShortcuts m_shortcuts;
    XdgBrowserOpener m_browser;
    bool m_default_icon_set { false }; // main thread
    DesktopLauncher m_launcher;
    GtkMenus m_menus;
    WebkitPdfRenderer m_pdf_renderer;
    // Last: ended first, before the members posted work touches.
    core::Lifetime m_lifetime;
};

} // namespace

std::unique_ptr<Backend> make_gtk_backend(GtkOptions options)
{
    return std::make_unique<GtkBackend>(std::move(options));
}

} // namespace zelvo::shell::gtk
