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

// ThemeChanged: the desktop's light or dark theme changed (read the window's theme again with is_dark()).
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Blurred, Shown, Hidden, Resized, Moved, ThemeChanged };

struct WindowEvent {
    WindowEventKind kind;
    std::string window_label;
    // For CloseRequested: set to true to keep the window (for example to hide it instead).
    bool* prevent_close { nullptr };
};

struct Bounds {
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };
};

// A monitor's rectangle in physical pixels, in the desktop's coordinates.
struct Monitor {
    Bounds rect;
    bool primary { false };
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
    // No background of its own: only what its web view paints is seen (needs a compositor; opaque without one).
    bool transparent { false };
    // Made smaller when the monitor's work area cannot hold it, and placed inside that work area (no margin).
    bool keep_inside_work_area { false };
    // For a window made hidden (`visible` false): ready to draw all the same, it and the web views added to it
    // (their native windows and drawing set up, their pages painted), so that its first show need not wait for
    // WebKit's set-up. Until that show its pages are drawn off screen and see themselves visible; the window takes
    // no input. Costs that drawing's memory while hidden.
    bool ready_while_hidden { false };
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
    // False while the window takes no input (insensitive, for example under a modal dialog of its own).
    virtual Result<bool> is_enabled() const = 0;
    // Makes the window take input again, or none at all (keys, pointer and its web views' pages alike).
    virtual Result<void> set_enabled(bool enabled) = 0;
    // The size of the window's client area, where its web views lie (x and y are 0).
    virtual Result<Bounds> inner_size() const = 0;
    // The window's size with its frame, in physical pixels (x and y are its position).
    virtual Result<Bounds> outer_bounds() const = 0;
    // Moves the window's outer top-left corner to (x, y), physical pixels.
    virtual Result<void> move_to(int x, int y) = 0;
    virtual Result<void> set_always_on_top(bool on_top) = 0;
    // The monitor the window is on; none when that cannot be told.
    virtual Result<std::optional<Monitor>> monitor() const = 0;
    // Whether the desktop shows this window in a dark theme; a theme that cannot be read counts as light.
    virtual Result<bool> is_dark() const = 0;
    // One handler per window; replaces the earlier one.
    virtual void on_window_event(std::function<void(WindowEvent&)> handler) = 0;
};

// What a web view asks of its owner before it navigates (links, redirects, script navigation), and again when the
// response to a navigation arrives. WebKitGTK asks about the navigations of frames too without saying which frame
// navigates: `main_frame` is true at the navigation decision, and tells the truth only at the response decision.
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
    // The shell's id of this download, unique in the process; its DownloadFinished carries the same.
    std::string id;
    std::string url;
    std::string suggested_file_name;
};
// What the owner decides for a download: a destination path, or none to cancel it. The destination is a file the
// owner made for this download (so that no other download can take its name): the web view writes over it.
using DownloadDecision = std::optional<std::string>;
struct DownloadFinished {
    std::string id;
    std::string url;
    std::string path;
    bool success { false };
    std::string error;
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
    // The label of another web view whose web process this one joins from its start, instead of starting a process
    // of its own (each keeps its own scripts and hooks). Empty, or a view that no longer exists: a process of its
    // own. Where the process ends, every view it served has lost its page. A backend without web processes
    // ignores it.
    std::string share_web_process_with;
    // Before a navigation starts (any frame; the owner's own navigate() included). Deny cancels it.
    std::function<NavigationDecision(const NavigationRequest&)> on_navigation;
    // When the response of a navigation that on_navigation allowed arrives, with the true `main_frame`; the
    // request has reached its server once. Deny drops the response: nothing is shown.
    std::function<NavigationDecision(const NavigationRequest&)> on_response;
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
    // Runs a script of the program's own (never page input) in the top frame; its result is not waited for.
    virtual Result<void> evaluate_script(std::string_view script) = 0;
    // Delivers an event to the top frame's page interface. The payload is JSON data, never script text.
    virtual void deliver_event(std::string_view event, const std::string& payload_json) = 0;
};

} // namespace zelvo::shell
