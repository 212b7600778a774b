/*
 * Dispatches the shell's "core" page commands. handle() splits the command at its first dot into a
 * group and an action, turns the weak hold on the application into an App for this one call, and
 * passes the app, event and window groups to one helper each; webview.url is answered inline. Each
 * helper returns a JSON result or an error, and handle() sends it through plugin_args::reply
 * unless app_command has already replied. The helpers that walk windows or web views copy the
 * shared pointers under windows_mutex and act on those copies after the lock is released.
 */
#include "shell/plugins/core_plugin.h"

#include "shell/app.h"
#include "shell/app_inner.h"
#include "shell/plugins/args.h"

#include <cctype>

namespace zelvo::shell {

namespace {

// Reads the required "event" text and rejects any name outside is_valid_event_name's set, so
// listen, unlisten, emit and emit_to share one check; e.g. "a b" fails on the space.
Result<std::string> event_member(const plugin_args::Args& args)
{
    auto event = TRY(args.string("event"));
    if (!CorePlugin::is_valid_event_name(event))
        return fail(args.invalid("invalid event name \"" + event + "\""));
    return event;
}

// Looks up the window by the label the request came from; a label the app no longer knows becomes
// an error instead of a null pointer.
Result<std::shared_ptr<Window>> caller_window(const App& app, const InvokeRequest& request)
{
    auto window = app.window(request.caller.window_label);
    if (!window)
        return fail("the calling window \"" + request.caller.window_label + "\" is gone");
    return window;
}

// Copies the web views under windows_mutex so callers can call into each one without holding the
// lock; the order is the map's iteration order.
std::vector<std::shared_ptr<Webview>> all_webviews(const App& app)
{
    auto& inner = *app.inner();
    std::lock_guard lock(inner.windows_mutex);
    std::vector<std::shared_ptr<Webview>> webviews;
    for (const auto& [label, webview] : inner.webviews)
        webviews.push_back(webview);
    return webviews;
}

// Same snapshot as all_webviews, for windows, so show or hide runs outside windows_mutex.
std::vector<std::shared_ptr<Window>> all_windows(const App& app)
{
    auto& inner = *app.inner();
    std::lock_guard lock(inner.windows_mutex);
    std::vector<std::shared_ptr<Window>> windows;
    for (const auto& [label, window] : inner.windows)
        windows.push_back(window);
    return windows;
}

// exit and restart reply first and set `replied`, so the page gets its null before the loop ends
// or restarts, and handle() does not send a second reply.
Result<core::Json> app_command(
    const App& app, std::string_view command, const plugin_args::Args& args, Responder& responder, bool& replied)
{
    const auto& config = app.config();
    if (command == "name")
        return config.product_name;
    if (command == "version")
        return config.version;
    if (command == "identifier")
        return config.identifier;
    if (command == "exit") {
        // A missing "code" exits with 0; a "code" that cannot be read as an integer fails before
        // any reply is sent or the app is touched.
        int code = TRY(args.optional_int("code")).value_or(0);
        responder.reply_ok(nullptr);
        replied = true;
        app.exit(code);
        return nullptr;
    }
    if (command == "restart") {
        responder.reply_ok(nullptr);
        replied = true;
        app.restart();
        return nullptr;
    }
    if (command == "show" || command == "hide") {
        // Stops at the first window whose show or hide fails, leaving later windows untouched and
        // returning that error.
        for (const auto& window : all_windows(app))
            TRY(command == "show" ? window->show() : window->hide());
        return nullptr;
    }
    return fail(unknown_command_error("core.app." + std::string(command)));
}

Result<core::Json> event_command(const App& app, std::string_view command, const plugin_args::Args& args)
{
    // listen and unlisten only validate the name and answer null; unlisten without "event" is
    // accepted as is.
    if (command == "listen") {
        TRY(event_member(args));
        return nullptr;
    }
    if (command == "unlisten") {
        if (args.has("event"))
            TRY(event_member(args));
        return nullptr;
    }
    if (command == "emit") {
        auto event = TRY(event_member(args));
        auto payload = args.value("payload");
        // Page by page through emit_to: App::emit would also reach the native listeners.
        for (const auto& webview : all_webviews(app))
            app.emit_to(webview->label(), event, payload);
        return nullptr;
    }
    if (command == "emit_to") {
        auto event = TRY(event_member(args));
        auto payload = args.value("payload");
        auto target = args.value("target");
        // target may be a bare label or an object holding it in "label"; e.g. {"label": "main"}
        // becomes "main", while {"name": "main"} stays an object and fails the string check.
        if (target.is_object() && target.contains("label"))
            target = target["label"];
        if (!target.is_string())
            return fail(args.invalid("\"target\" must be a label or {\"label\": ...}"));
        auto label = target.get<std::string>();
        // A web view label wins; otherwise the label is taken as a window's and every web view of
        // that window gets the event. A label matching neither sends nothing and still answers
        // null.
        if (app.webview(label)) {
            app.emit_to(label, event, payload);
            return nullptr;
        }
        for (const auto& webview : all_webviews(app))
            if (webview->window_label() == label)
                app.emit_to(webview->label(), event, payload);
        return nullptr;
    }
    return fail(unknown_command_error("core.event." + std::string(command)));
}

Result<core::Json> window_command(const App& app, std::string_view command, const InvokeRequest& request)
{
    // The caller's window is resolved before the command is matched, so every window command,
    // unknown ones included, fails once that window is gone.
    auto window = TRY(caller_window(app, request));
    if (command == "is_visible")
        return TRY(window->is_visible());
    if (command == "is_minimized")
        return TRY(window->is_minimized());
    if (command == "is_focused")
        return false;
    if (command == "close")
        TRY(window->close());
    else if (command == "hide")
        TRY(window->hide());
    else if (command == "show")
        TRY(window->show());
    else if (command == "set_focus")
        TRY(window->set_focus());
    else if (command == "set_size")
        return fail("core.window.set_size is not available: windows are not resized from pages");
    else
        return fail(unknown_command_error("core.window." + std::string(command)));
    return nullptr;
}

} // namespace

Result<void> CorePlugin::start(const App& app)
{
    m_app = app.inner();
    return {};
}

bool CorePlugin::is_valid_event_name(std::string_view event)
{
    if (event.empty())
        return false;
    for (unsigned char c : event)
        if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    return true;
}

bool CorePlugin::handle(std::string_view command, InvokeRequest& request)
{
    // Commands without a dot or with a group outside the four return false and are left unanswered
    // here; e.g. "app.exit" splits into "app" and "exit", while "exit" alone is declined.
    auto dot = command.find('.');
    if (dot == std::string_view::npos)
        return false;
    auto group = command.substr(0, dot);
    auto action = command.substr(dot + 1);
    if (group != "app" && group != "event" && group != "window" && group != "webview")
        return false;
    // m_app is weak, so the plug-in does not keep the application state alive; once that state is
    // released the request gets an error and still counts as handled.
    auto inner = m_app.lock();
    if (!inner) {
        request.responder.reply_error("the shell is shutting down");
        return true;
    }
    App app(inner);
    plugin_args::Args args("core." + std::string(command), request.args);

    bool replied = false;
    Result<core::Json> result;
    if (group == "app") {
        result = app_command(app, action, args, request.responder, replied);
    } else if (group == "event") {
        result = event_command(app, action, args);
    } else if (group == "window") {
        result = window_command(app, action, request);
    } else if (action == "url") {
        auto webview = app.webview(request.caller.webview_label);
        if (!webview)
            result = fail("the calling web view \"" + request.caller.webview_label + "\" is gone");
        else
            result = webview->url().map([](std::string url) { return core::Json(std::move(url)); });
    } else {
        result = fail(unknown_command_error("core." + std::string(command)));
    }
    if (!replied)
        plugin_args::reply(request.responder, result);
    return true;
}

} // namespace zelvo::shell
