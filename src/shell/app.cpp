/*
 * Implements App as a thin handle over a shared AppInner. AppInner holds the managed states,
 * windows and web views, event listeners, plug-ins, permissions and the backend, each guarded by
 * its own lock. An event is serialised once, delivered to pages on the main thread, and passed to
 * app-wide listeners on the emitting thread. Windows and web views are created only on the main
 * thread and recorded by label once the backend has made them. Each invocation passes the
 * permission check and is then routed to a plug-in by prefix or to the program's handler.
 */
#include "shell/app.h"

#include "core/boundary.h"
#include "shell/app_inner.h"
#include "shell/backend.h"
#include "shell/plugin.h"
#include "shell/restart.h"

#include <algorithm>
#include <optional>

namespace zelvo::shell {

// Keeps one value per type: a second call for a type already present returns false and keeps the
// first value. The managed hook is copied out under the lock and called after the lock is
// released.
bool App::manage_erased(std::type_index type, std::string_view name, std::shared_ptr<void> value) const
{
    using Hook = std::function<void(std::string_view)>;
    auto added = m_inner->states.with([&](std::vector<AppInner::StateEntry>& states) -> std::optional<Hook> {
        for (const auto& entry : states)
            if (entry.type == type)
                return std::nullopt;
        states.push_back(AppInner::StateEntry { type, std::string(name), std::move(value) });
        // The result distinguishes two cases: an empty optional means the type was already
        // present, while an optional holding an empty hook means the value was added but there is
        // nothing to call.
        return m_inner->on_state_managed;
    });
    if (!added)
        return false;
    if (*added)
        (*added)(name);
    return true;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const
{
    return m_inner->states.read([&](const std::vector<AppInner::StateEntry>& states) -> std::shared_ptr<void> {
        // The same type_info object first (one comparison of addresses per entry, the case within one program),
        // then equal types by name (a type_info of another module).
        for (const auto& entry : states)
            if (entry.type.name() == type.name())
                return entry.value;
        for (const auto& entry : states)
            if (entry.type == type)
                return entry.value;
        return nullptr;
    });
}

std::vector<std::string> App::managed_state_names() const
{
    return m_inner->states.read([](const std::vector<AppInner::StateEntry>& states) {
        std::vector<std::string> names;
        names.reserve(states.size());
        for (const auto& entry : states)
            names.push_back(entry.name);
        return names;
    });
}

void App::emit(std::string_view event, const core::Json& payload) const
{
    // The payload is serialised once, on the calling thread. With the replace handler, invalid
    // UTF-8 in strings is replaced instead of throwing.
    std::string payload_json = payload.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    std::string name(event);

    // Pages: on the main thread, to every web view that exists when the event is delivered.
    auto inner = m_inner;
    // The web views are collected under the lock and the event delivered after releasing it, so
    // deliver_event never runs while windows_mutex is held.
    auto deliver = [inner, name, payload_json] {
        std::vector<std::shared_ptr<Webview>> targets;
        {
            std::lock_guard lock(inner->windows_mutex);
            for (const auto& [label, webview] : inner->webviews)
                targets.push_back(webview);
        }
        for (const auto& webview : targets)
            webview->deliver_event(name, payload_json);
    };
    // On the main thread the event is delivered before emit returns; from any other thread it is
    // queued.
    if (on_main_thread())
        deliver();
    else
        post_to_main(std::move(deliver));

    // App-wide listeners: on this thread, outside the lock.
    std::vector<std::function<void(const core::Json&)>> handlers;
    {
        // Handlers are copied under the lock and called after it, so a handler can listen or
        // unlisten without deadlocking. A handler that throws is reported, and the remaining
        // handlers still run.
        std::lock_guard lock(inner->listeners_mutex);
        for (const auto& listener : inner->listeners)
            if (listener.event == name)
                handlers.push_back(listener.handler);
    }
    for (const auto& handler : handlers) {
        core::guard_boundary([&] { handler(payload); },
            [&](std::string_view what) { inner->report_stray("event listener for " + name, what); });
    }
}

void App::emit_to(std::string_view webview_label, std::string_view event, const core::Json& payload) const
{
    std::string payload_json = payload.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    auto inner = m_inner;
    // Owned copies are captured because the string_views may not outlive a posted delivery. An
    // unknown label at delivery time drops the event.
    auto deliver = [inner, label = std::string(webview_label), name = std::string(event), payload_json] {
        std::shared_ptr<Webview> target;
        {
            std::lock_guard lock(inner->windows_mutex);
            if (auto it = inner->webviews.find(label); it != inner->webviews.end())
                target = it->second;
        }
        if (target)
            target->deliver_event(name, payload_json);
    };
    if (on_main_thread())
        deliver();
    else
        post_to_main(std::move(deliver));
}

ListenerId App::listen_any(std::string event, std::function<void(const core::Json&)> handler) const
{
    std::lock_guard lock(m_inner->listeners_mutex);
    ListenerId id = ++m_inner->next_listener;
    m_inner->listeners.push_back(AppInner::Listener { id, std::move(event), std::move(handler) });
    return id;
}

void App::unlisten(ListenerId id) const
{
    std::lock_guard lock(m_inner->listeners_mutex);
    std::erase_if(m_inner->listeners, [id](const AppInner::Listener& l) { return l.id == id; });
}

void App::exit(int code) const
{
    // Clears any restart requested earlier, so an exit takes precedence over a pending restart.
    m_inner->restart_requested.store(false);
    m_inner->backend->request_exit(code);
}

void App::restart() const
{
    restart_through(*this, {});
}

// The program is stored under its lock before the flag is set and exit is requested. restart()
// passes an empty program.
void restart_through(const App& app, std::string program)
{
    {
        std::lock_guard lock(app.inner()->restart_mutex);
        app.inner()->restart_program = std::move(program);
    }
    app.inner()->restart_requested.store(true);
    app.inner()->backend->request_exit(0);
}

void App::post_to_main(std::function<void()> work) const
{
    auto inner = m_inner;
    // Work that throws on the main thread is caught and reported under the "main-thread work"
    // label.
    m_inner->backend->post([inner, work = std::move(work)] {
        core::guard_boundary(work, [&](std::string_view what) { inner->report_stray("main-thread work", what); });
    });
}

bool App::on_main_thread() const
{
    return m_inner->backend->on_main_thread();
}

std::shared_ptr<Window> App::window(std::string_view label) const
{
    std::lock_guard lock(m_inner->windows_mutex);
    auto it = m_inner->windows.find(std::string(label));
    return it == m_inner->windows.end() ? nullptr : it->second;
}

std::shared_ptr<Webview> App::webview(std::string_view label) const
{
    std::lock_guard lock(m_inner->windows_mutex);
    auto it = m_inner->webviews.find(std::string(label));
    return it == m_inner->webviews.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> App::create_window(const WindowSpec& spec) const
{
    // Every creation runs on the main thread, so no other creation can take the label between the
    // check and the insert below.
    if (!on_main_thread())
        return fail(Error(ErrorKind::Internal, "windows are created on the main thread"));
    {
        std::lock_guard lock(m_inner->windows_mutex);
        // A label must be unique across windows and web views together.
        if (m_inner->windows.contains(spec.label) || m_inner->webviews.contains(spec.label))
            return fail("a window labelled " + spec.label + " already exists");
    }
    auto window = TRY(m_inner->backend->create_window(*this, spec));
    std::lock_guard lock(m_inner->windows_mutex);
    m_inner->windows[spec.label] = window;
    return window;
}

Result<std::shared_ptr<Webview>> App::create_webview(std::string_view window_label, const WebviewSpec& spec) const
{
    if (!on_main_thread())
        return fail(Error(ErrorKind::Internal, "web views are created on the main thread"));
    std::shared_ptr<Window> owner;
    {
        std::lock_guard lock(m_inner->windows_mutex);
        auto it = m_inner->windows.find(std::string(window_label));
        if (it == m_inner->windows.end())
            return fail("no window labelled " + std::string(window_label));
        // The owner is taken under the lock so that the backend call runs without holding it.
        if (m_inner->webviews.contains(spec.label))
            return fail("a web view labelled " + spec.label + " already exists");
        owner = it->second;
    }
    auto webview = TRY(m_inner->backend->create_webview(*this, owner, spec));
    std::lock_guard lock(m_inner->windows_mutex);
    m_inner->webviews[spec.label] = webview;
    return webview;
}

void AppInner::forget_window(const std::string& label)
{
    std::lock_guard lock(windows_mutex);
    windows.erase(label);
    // Removes the window and every web view whose window label matches, so later events no longer
    // reach them.
    std::erase_if(webviews, [&](const auto& entry) { return entry.second->window_label() == label; });
}

Result<void> App::add_capability(std::string_view json_text) const
{
    // The capability is parsed first, so malformed text fails before the permissions change.
    auto capability = TRY(Capability::from_json_text(json_text));
    return m_inner->permissions.add_capability(capability, m_inner->config.catalog);
}

Result<void> App::register_plugin(std::shared_ptr<Plugin> plugin) const
{
    {
        std::lock_guard lock(m_inner->plugins_mutex);
        // The steps are: check for a duplicate name, start the plug-in outside the lock, then
        // append it. A plug-in whose start fails is never listed.
        for (const auto& existing : m_inner->plugins)
            if (existing->name() == plugin->name())
                return fail("the plug-in " + std::string(plugin->name()) + " is already registered");
    }
    TRY(plugin->start(*this));
    std::lock_guard lock(m_inner->plugins_mutex);
    m_inner->plugins.push_back(std::move(plugin));
    return {};
}

std::vector<std::shared_ptr<Plugin>> App::plugins() const
{
    std::lock_guard lock(m_inner->plugins_mutex);
    return m_inner->plugins;
}

const AppConfig& App::config() const
{
    return m_inner->config;
}

Backend& App::backend() const
{
    return *m_inner->backend;
}

void App::dispatch_invoke(InvokeRequest request) const
{
    core::guard_boundary(
        [&] {
            // Permission is checked before routing, so a denied plug-in command never reaches its
            // plug-in.
            if (!m_inner->permissions.allows(request.command, request.caller)) {
                // Refused either way; a name that no grant mentions is told apart as a command that does not exist.
                request.responder.reply_error(m_inner->permissions.knows(request.command)
                        ? permission_error(request.command)
                        : unknown_command_error(request.command));
                return;
            }
            // Plug-in commands are "<plugin>.<command>"; the program's own commands never hold a '.'.
            if (auto dot = request.command.find('.'); dot != std::string::npos) {
                // The command is split at the first dot. For example, "a.b.c" asks the plug-in
                // named "a" for "b.c".
                std::string_view plugin_name(request.command.data(), dot);
                std::string_view command(request.command.data() + dot + 1, request.command.size() - dot - 1);
                for (const auto& plugin : plugins()) {
                    if (plugin->name() == plugin_name) {
                        // The first plug-in with a matching name decides. A false from handle,
                        // like having no match at all, is answered as an unknown command.
                        if (plugin->handle(command, request))
                            return;
                        break;
                    }
                }
                request.responder.reply_error(unknown_command_error(request.command));
                return;
            }
            // Commands without a dot go to the program's handler when one is set. A false from
            // that handler is answered as an unknown command.
            if (m_inner->handler && m_inner->handler(*this, request))
                return;
            request.responder.reply_error(unknown_command_error(request.command));
        },
        [&](std::string_view what) {
            // An escaped exception is reported, and the caller still gets an error reply.
            m_inner->report_stray("command " + request.command, what);
            request.responder.reply_error("the command failed unexpectedly");
        });
}

std::string unknown_command_error(std::string_view command)
{
    return "unknown command: " + std::string(command);
}

} // namespace zelvo::shell
