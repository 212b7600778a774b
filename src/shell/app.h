#pragma once
// The application handle. Copies are cheap and share one application; every long-lived piece (listeners,
// handlers, tasks) holds its own copy. All methods are safe from any thread unless they say otherwise.

#include "core/json.h"
#include "core/oneshot.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/config.h"
#include "shell/invoke.h"
#include "shell/window.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace zelvo::shell {

class Backend;
class Plugin;
struct AppInner;

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
    RunEventKind kind;
    int exit_code { 0 };
};

// The program's command handler: gets the application and the call; false leaves the call to the shell.
class App;
using CommandHandler = std::function<bool(const App&, InvokeRequest&)>;
using ListenerId = std::uint64_t;

// Managed state types name themselves for diagnostics: `static constexpr std::string_view kStateName`.
template <typename T>
concept NamedState = requires
{
    {
        T::kStateName
        } -> std::convertible_to<std::string_view>;
};

class App {
public:
    App() = default;
    explicit App(std::shared_ptr<AppInner> inner)
        : m_inner(std::move(inner))
    {
    }
    explicit operator bool() const { return m_inner != nullptr; }

    // ---- managed state: one object per type, registered once, looked up by type (possibly absent) ----
    template <NamedState T> bool manage(std::shared_ptr<T> value)
    {
        return manage_erased(
            std::type_index(typeid(T)), T::kStateName, std::static_pointer_cast<void>(std::move(value)));
    }
    template <typename T> std::shared_ptr<T> try_state() const
    {
        return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
    }
    // The names of the registered state types, in registration order.
    std::vector<std::string> managed_state_names() const;

    // ---- events ----
    // To every page (the top frame of every web view) and to the app-wide listeners of the event.
    void emit(std::string_view event, const core::Json& payload) const;
    // To one web view only (no app-wide listener sees it).
    void emit_to(std::string_view webview_label, std::string_view event, const core::Json& payload) const;
    // Listens application-wide to an event emitted by the native side. The handler runs on the emitting
    // thread, outside every lock of the shell; it gets the payload.
    ListenerId listen_any(std::string event, std::function<void(const core::Json& payload)> handler) const;
    void unlisten(ListenerId id) const;

    // ---- lifecycle ----
    // Asks the event loop to end: the run-event callback sees the exit event, then the process ends with `code`.
    void exit(int code) const;
    // Ends the event loop like exit(0), then starts the program again with the same arguments.
    void restart() const;
    // Runs `work` on the main thread, after the current main-thread work. Never runs it inline.
    void post_to_main(std::function<void()> work) const;
    bool on_main_thread() const;
    // Runs `work` on the main thread and resumes the awaiting task with its result. Never blocks a worker.
    template <typename F> core::Task<std::invoke_result_t<F>> on_main(F work) const;

    // ---- windows and web views (create and change them on the main thread) ----
    std::shared_ptr<Window> window(std::string_view label) const;
    std::shared_ptr<Webview> webview(std::string_view label) const;
    Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) const;
    Result<std::shared_ptr<Webview>> create_webview(std::string_view window_label, const WebviewSpec& spec) const;

    // ---- permissions and plug-ins ----
    // Adds a capability from its JSON text; from then on the permission check honours it.
    Result<void> add_capability(std::string_view json_text) const;
    // Starts a plug-in and adds it; a second plug-in of the same name is refused.
    Result<void> register_plugin(std::shared_ptr<Plugin> plugin) const;
    template <typename P> std::shared_ptr<P> plugin() const
    {
        for (auto& p : plugins())
            if (auto typed = std::dynamic_pointer_cast<P>(p))
                return typed;
        return nullptr;
    }
    std::vector<std::shared_ptr<Plugin>> plugins() const;

    const AppConfig& config() const;
    Backend& backend() const;

    // ---- for backends ----
    // A command call from a page: the permission check, then a plug-in's command or the command handler.
    // Every call is answered exactly once. Called on the main thread.
    void dispatch_invoke(InvokeRequest request) const;

    bool operator==(const App& other) const { return m_inner == other.m_inner; }
    // The shared state, for the shell's own backends and plug-ins.
    const std::shared_ptr<AppInner>& inner() const { return m_inner; }

private:
    bool manage_erased(std::type_index type, std::string_view name, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_erased(std::type_index type) const;

    std::shared_ptr<AppInner> m_inner;
};

template <typename F> core::Task<std::invoke_result_t<F>> App::on_main(F work) const
{
    using R = std::invoke_result_t<F>;
    static_assert(
        std::is_void_v<R> || tl::detail::is_expected<R>::value, "work run on the main thread returns void or a Result");
    using Carried = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto [tx, rx] = core::make_oneshot<Carried>();
    post_to_main(
        [work = std::move(work), tx = std::make_shared<core::OneshotSender<Carried>>(std::move(tx))]() mutable {
            if constexpr (std::is_void_v<R>) {
                work();
                tx->send(true);
            } else {
                tx->send(work());
            }
        });
    auto result = co_await rx.recv();
    if constexpr (!std::is_void_v<R>) {
        // The main loop drops posted work only when the process is ending.
        if (!result)
            co_return fail(Error(ErrorKind::Closed, "the main loop has ended"));
        co_return std::move(*result);
    }
}

} // namespace zelvo::shell
