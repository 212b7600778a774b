#pragma once
// A web view of the GTK backend: a WebKitWebView inside its window's overlay, with the global page interface in
// every frame and the owner's hooks (navigation, new windows, downloads, page loaded) wired to WebKit's signals.
//
// GTK owns the native view (its window's widget tree does); this handle refers to it weakly, so a handle that
// outlives the view, or is dropped on another thread, is harmless. Every method runs on the main thread; once
// the view is gone they fail with "the web view <label> is closed" (deliver_event drops the event).
//
// Hooks: on_navigation decides every navigation WebKit asks about before it starts. WebKitGTK's navigation
// decisions do not say which frame navigates, so frame navigations (an iframe's src) reach the hook too, marked
// main_frame like the top frame's; file URLs are refused before the hook. on_response decides the response of a
// frame's or the top frame's document, except a local page's in a frame: that is refused in every view, hooks or
// none (shell/local_pages.h). on_new_window gets every window.open and target link; no native window is ever opened
// for them. Downloads without an on_download hook are cancelled.
//
// When its web process ends unasked (a crash, the engine's memory limit), a view reloads its page in a new process;
// a view that shared that process with others reloads as each of them does, each then in a process of its own. A
// view whose process ends again within ten seconds of such a reload reloads once those ten seconds have passed, or
// when it is shown (its window or itself) if that comes first, so that a page that ends its process at every load
// is loaded once in ten seconds, not over and over, and no view is left without a page for good.
//
// This header names no toolkit type, so that owners such as the PDF export can use print_to_pdf.

#include "core/result.h"
#include "shell/window.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <glib-object.h>

namespace zelvo::shell {
struct AppInner;
class NotificationService;
} // namespace zelvo::shell

namespace zelvo::shell::gtk {

class GtkShellWindow;
class WebContext;

class GtkShellWebview final : public Webview {
public:
    // Makes the view in `window` and starts loading spec.url. A view without bounds fills the window when it is
    // the window's first; any other view lies over it (at its bounds, or filling the window). With `process_of`
    // (spec.share_web_process_with's view) the view is made in that view's web process, when that view is still
    // there.
    static Result<std::shared_ptr<GtkShellWebview>> create(const std::shared_ptr<AppInner>& app, GtkShellWindow& window,
        const WebviewSpec& spec, WebContext& context, NotificationService& notifications,
        const GtkShellWebview* process_of = nullptr);
    ~GtkShellWebview() override;

    const std::string& label() const override { return m_label; }
    const std::string& window_label() const override { return m_window_label; }
    Result<std::string> url() const override;
    // Loads a local page path or an absolute http(s) URL; file and other schemes are refused.
    Result<void> navigate(std::string_view url) override;
    Result<void> set_visible(bool visible) override;
    Result<void> set_focus() override;
    // Places an overlay view; the view that fills its window has no bounds of its own.
    Result<void> set_bounds(const Bounds& bounds) override;
    Result<void> evaluate_script(std::string_view script) override;
    void deliver_event(std::string_view event, const std::string& payload_json) override;

    // Prints the page shown now to a PDF file at `path`, without a dialog. The file is written whole: printed to
    // a temporary file beside it and renamed once printing finished. `done` runs later on the main thread, once.
    void print_to_pdf(const std::filesystem::path& path, std::function<void(Result<void>)> done);

private:
    GtkShellWebview(std::string label, std::string window_label);

    std::string m_label;
    std::string m_window_label;
    mutable GWeakRef m_view;
};

} // namespace zelvo::shell::gtk
