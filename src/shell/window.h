#pragma once
// Windows and web views, addressed by label. Every method must be called on the main thread (the backend
// owns the native objects there); the App posts to the main thread for callers on other threads.

#include "core/json.h"
#include "core/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::shell {

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Blurred, Shown, Hidden, Resized, Moved };

struct WindowEvent {
    WindowEventKind kind;
    std::string window_label;
    // For CloseRequested: set to true to keep the window (for example to hide it instead).
    bool* prevent_close { nullptr };
};

struct WindowSpec {
    std::string label;
    std::string title;
    int width { 1200 };
    int height { 800 };
    int min_width { 0 };
    int min_height { 0 };
    bool visible { true };
    bool resizable { true };
    bool decorations { true };
    bool always_on_top { false };
    bool skip_taskbar { false };
    bool center { true };
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> close() = 0;
    virtual Result<void> set_title(std::string_view title) = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_minimized() const = 0;
    // One handler per window; replaces the earlier one.
    virtual void on_window_event(std::function<void(WindowEvent&)> handler) = 0;
};

// What a web view asks of its owner before it navigates (links, redirects, script navigation).
struct NavigationRequest {
    std::string url;
    bool main_frame { true };
    bool user_gesture { false };
};
enum class NavigationDecision { Allow, Deny };

// A request to open a new window (window.open, target=_blank).
struct NewWindowRequest {
    std::string url;
};

struct DownloadRequest {
    std::string url;
    std::string suggested_file_name;
};
// What the owner decides for a download: a destination path, or none to cancel it.
using DownloadDecision = std::optional<std::string>;
struct DownloadFinished {
    std::string url;
    std::string path;
    bool success { false };
    std::string error;
};

struct Bounds {
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };
};

struct WebviewSpec {
    std::string label;
    // A local page path under the embedded files ("/login.html") or an absolute http(s) URL.
    std::string url;
    // Scripts run at every document creation, before the page's own scripts, in this order, in the top frame.
    std::vector<std::string> init_scripts;
    // Fills the window when unset; otherwise placed at these bounds inside it (an overlay).
    std::optional<Bounds> bounds;
    bool visible { true };
    bool transparent { false };
    std::function<NavigationDecision(const NavigationRequest&)> on_navigation;
    std::function<void(const NewWindowRequest&)> on_new_window;
    std::function<DownloadDecision(const DownloadRequest&)> on_download;
    std::function<void(const DownloadFinished&)> on_download_finished;
    std::function<void(const std::string& url)> on_page_loaded;
};

class Webview {
public:
    virtual ~Webview() = default;
    virtual const std::string& label() const = 0;
    virtual const std::string& window_label() const = 0;
    // The top frame's current URL.
    virtual Result<std::string> url() const = 0;
    virtual Result<void> navigate(std::string_view url) = 0;
    virtual Result<void> set_visible(bool visible) = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> set_bounds(const Bounds& bounds) = 0;
    // Delivers an event to the top frame's page interface. The payload is JSON data, never script text.
    virtual void deliver_event(std::string_view event, const std::string& payload_json) = 0;
};

} // namespace zelvo::shell
