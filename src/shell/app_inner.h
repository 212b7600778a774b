#pragma once
// The shared state behind App handles. Private to the shell module and its backends.

#include "core/guarded.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/permissions.h"
#include "shell/plugin.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace zelvo::shell {

using SetupHookFn = std::function<Result<void>(App&)>;

struct AppInner {
    AppConfig config;
    std::unique_ptr<Backend> backend;
    PermissionTable permissions;
    CommandHandler handler;

    struct StateEntry {
        std::type_index type;
        std::string name;
        std::shared_ptr<void> value;
    };
    core::Guarded<std::vector<StateEntry>, std::shared_mutex> states;
    // Called (outside the states' lock) after each registration; the headless backend reports registrations with it.
    std::function<void(std::string_view name)> on_state_managed;

    struct Listener {
        ListenerId id;
        std::string event;
        std::function<void(const core::Json&)> handler;
    };
    std::mutex listeners_mutex;
    std::vector<Listener> listeners;
    ListenerId next_listener { 0 };

    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<Window>> windows;
    std::map<std::string, std::shared_ptr<Webview>> webviews;

    std::mutex plugins_mutex;
    std::vector<std::shared_ptr<Plugin>> plugins;

    std::atomic<bool> restart_requested { false };
    SetupHookFn setup;
    // The process's command line (program path first) and working directory, for plug-ins and restarts.
    std::vector<std::string> argv;
    std::string cwd;

    // Backends call this when a native window is gone, so its label (and its web views') can be used again.
    void forget_window(const std::string& label);
    // A stray exception caught at a boundary of the shell: logged, never rethrown.
    void report_stray(std::string_view where, std::string_view what);
};

std::string unknown_command_error(std::string_view command);

} // namespace zelvo::shell
