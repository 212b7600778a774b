/*
 * Moves the builder's collected parts into a fresh shared AppInner and then drives the event loop
 * to the process's end. run_app runs the set-up hook and the Ready event inside the backend's
 * ready callback and the Exit event after the loop returns. It then either executes the program
 * again or ends the process.
 */
#include "shell/builder.h"

#include "core/log.h"
#include "crash/crash.h"
#include "shell/app_inner.h"
#include "shell/log_target.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace zelvo::shell {

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler)
{
    m_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

Builder& Builder::command_line(std::vector<std::string> argv, std::string cwd)
{
    m_argv = std::move(argv);
    m_cwd = std::move(cwd);
    return *this;
}

// The members are moved out, so a later build gets an empty handler, hook and command line.
Result<App> Builder::build(AppConfig config, std::unique_ptr<Backend> backend)
{
    auto inner = std::make_shared<AppInner>();
    inner->config = std::move(config);
    inner->backend = std::move(backend);
    inner->handler = std::move(m_handler);
    inner->setup = std::move(m_setup);
    inner->argv = std::move(m_argv);
    inner->cwd = std::move(m_cwd);
    // Capabilities are resolved before any plug-in starts; the first failing capability or plug-in
    // returns its error at once.
    for (const auto& capability : inner->config.capabilities)
        TRY(inner->permissions.add_capability(capability, inner->config.catalog));

    App app(inner);
    for (auto& plugin : m_plugins)
        TRY(app.register_plugin(std::move(plugin)));
    m_plugins.clear();
    return app;
}

void run_app(App app, RunEventCallback on_event)
{
    auto inner = app.inner();
    // The callback captures by reference; run blocks until the loop ends, so app and inner outlive
    // it.
    int code = inner->backend->run(app, [&] {
        if (inner->setup) {
            auto done = inner->setup(app);
            if (!done)
                crash::fatal("the set-up routine failed: " + done.error().text());
        }
        if (on_event)
            on_event(app, RunEvent { RunEventKind::Ready, 0 });
    });
    if (on_event)
        on_event(app, RunEvent { RunEventKind::Exit, code });
    // Flushed here because execv and _exit both end the process image without writing stdio
    // buffers.
    log::flush();
    std::fflush(stdout);
    std::fflush(stderr);

    if (inner->restart_requested.load() && !inner->argv.empty()) {
        std::string program;
        {
            std::lock_guard lock(inner->restart_mutex);
            program = inner->restart_program;
        }
        if (!program.empty())
            inner->argv.front() = program;
        // execv takes mutable C strings ended by a null pointer; these point into inner->argv,
        // which stays alive across the call.
        std::vector<char*> args;
        for (auto& arg : inner->argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        // The same program again (or the one restart_through named), with the same arguments. Only when exec
        // fails does the process end here.
        execv(program.empty() ? "/proc/self/exe" : program.c_str(), args.data());
        // execv returns only on failure.
        std::fputs("zelvo: could not restart the program\n", stderr);
        _exit(1);
    }
    // Pool threads of the run time may still be running tasks: end without running static destructors under
    // them.
    _exit(code);
}

void AppInner::report_stray(std::string_view where, std::string_view what)
{
    log::error(kLogTarget, "unexpected failure in {}: {}", where, what);
}

} // namespace zelvo::shell
