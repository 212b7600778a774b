#pragma once
// What a native web view knows about itself: its labels, its owner's hooks and the application it belongs to.
// Attached to the WebKitWebView and freed with it, so that every signal handler of the view can reach it
// for as long as the view exists. Private to the GTK backend; main thread only.

#include "shell/permissions.h"
#include "shell/window.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace zelvo::shell {
struct AppInner;
class NotificationService;
} // namespace zelvo::shell

namespace zelvo::shell::gtk {

struct WebviewState {
    std::string label;
    std::string window_label;
    WebviewSpec options; // as created: the hooks, init scripts and first URL
    std::weak_ptr<AppInner> app;
    NotificationService* notifications { nullptr }; // the backend's, which outlives every view
    PageOriginCache origins {}; // of the documents of this view's frames that called
    // When the view last reloaded its page because its web process had ended.
    std::optional<std::chrono::steady_clock::time_point> reloaded_after_process_end {};
    // The timer of a reload put off until the pause after that reload has passed (0: none). It holds the view
    // weakly, so that a view gone before it fires reloads nothing.
    guint deferred_reload { 0 };
};

// The state of a view made by the backend, or nullptr for any other view.
WebviewState* webview_state(WebKitWebView* view);
void attach_webview_state(WebKitWebView* view, WebviewState* state);

// Takes a download that a view started: asks the view's owner for a destination (or cancels it when the owner
// has no download hook) and reports its end.
void handle_download(WebKitDownload* download);

} // namespace zelvo::shell::gtk
