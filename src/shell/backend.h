#pragma once
// The platform part of the shell: the event loop on the main thread, native windows and web views, and the
// desktop services. The GTK backend runs GTK + WebKitGTK; the headless backend runs a plain loop whose pages are
// a JSON-lines bridge on standard input and output.

#include "core/result.h"
#include "shell/invoke.h"
#include "shell/services.h"
#include "shell/window.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::shell {

class App;

class Backend {
public:
    virtual ~Backend() = default;

    // Runs the event loop on the calling (main) thread. Calls `on_ready` once when the loop is ready, delivers
    // page calls to App::dispatch_invoke, and returns the exit code once an exit was requested and granted.
    virtual int run(const App& app, std::function<void()> on_ready) = 0;
    // Thread-safe: asks the loop to end with `code`.
    virtual void request_exit(int code) = 0;
    // Thread-safe: runs `work` on the main thread later.
    virtual void post(std::function<void()> work) = 0;
    virtual bool on_main_thread() const = 0;

    // Main thread only.
    virtual Result<std::shared_ptr<Window>> create_window(const App& app, const WindowSpec& spec) = 0;
    virtual Result<std::shared_ptr<Webview>> create_webview(
        const App& app, const std::shared_ptr<Window>& window, const WebviewSpec& spec)
        = 0;

    // The monitors in the order the desktop lists them, and the mouse pointer's position (physical pixels; none
    // when it cannot be read). Main thread.
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<std::pair<int, int>> pointer_position() = 0;

    virtual DialogService& dialogs() = 0;
    virtual NotificationService& notifications() = 0;
    virtual ShortcutService& shortcuts() = 0;
    virtual BrowserOpener& browser() = 0;
    virtual SystemLauncher& launcher() = 0;
    virtual MenuService& menus() = 0;
    virtual PdfRenderer& pdf_renderer() = 0;
};

} // namespace zelvo::shell
