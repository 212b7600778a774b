#pragma once
// Assembles the shell: plug-ins in registration order, one command handler, the set-up hook and the build.

#include "core/result.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/config.h"
#include "shell/plugin.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::shell {

using SetupHook = std::function<Result<void>(App&)>;
using RunEventCallback = std::function<void(const App&, const RunEvent&)>;

class Builder {
public:
    Builder& plugin(std::shared_ptr<Plugin> plugin);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);
    // The process's command line (program path first) and working directory.
    Builder& command_line(std::vector<std::string> argv, std::string cwd);

    // Builds the shell: resolves the capabilities of the configuration, then starts the plug-ins in
    // registration order (a plug-in may end the process here, as the single-instance plug-in does for a second
    // launch). Main thread.
    Result<App> build(AppConfig config, std::unique_ptr<Backend> backend);

private:
    std::vector<std::shared_ptr<Plugin>> m_plugins;
    CommandHandler m_handler;
    SetupHook m_setup;
    std::vector<std::string> m_argv;
    std::string m_cwd;
};

// Runs the event loop of a built shell on the main thread: the set-up hook once when the loop is ready (an error
// from it is fatal: the process ends with exit code 101 after writing the text to standard error), every
// run event to `on_event` with the exit event last, then ends the process with the exit code (or starts it again
// after a restart). Never returns.
[[noreturn]] void run_app(App app, RunEventCallback on_event);

} // namespace zelvo::shell
