#include "app/run.h"

#include "app/dispatch.h"
#include "app/log_targets.h"
#include "app/setup.h"
#include "app_config/app_config.h"
#include "core/boundary.h"
#include "core/files.h"
#include "core/log.h"
#include "core/test_mode.h"
#include "crash/crash.h"
#include "main_window/main_window.h"
#include "notifications/notification_plugin.h"
#include "paths/paths.h"
#include "schedules/coordinator.h"
#include "shell/builder.h"
#include "shell/plugins/core_plugin.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/log_plugin.h"
#include "shell/plugins/single_instance.h"
#include "skills/skill_cache.h"
#include "updater/updater_plugin.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <unistd.h>

namespace zelvo::app {

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Builds the application configuration on a thread of its own with an 8 MiB stack and waits for it.
shell::AppConfig build_config_on_thread()
{
    struct Job {
        std::optional<shell::AppConfig> config;
        std::string error;
        bool failed { false };
    } job;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kConfigThreadStack);
    pthread_t thread;
    int created = pthread_create(
        &thread, &attributes,
        [](void* raw) -> void* {
            auto* job = static_cast<Job*>(raw);
            pthread_setname_np(pthread_self(), "zelvo-config");
            core::guard_boundary(
                [&] {
                    auto config = app_config::build_app_config();
                    if (config)
                        job->config = std::move(*config);
                    else
                        job->error = config.error().text();
                },
                [&](std::string_view) { job->failed = true; });
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        crash::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
    pthread_join(thread, nullptr);
    if (!job.error.empty())
        crash::fatal("the generated application configuration is invalid: " + job.error);
    if (job.failed || !job.config) {
        std::fputs("zelvo: the generated application configuration panicked during its creation\n", stderr);
        std::fflush(stderr);
        _exit(101);
    }
    return std::move(*job.config);
}

std::vector<std::string> command_line(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    return args;
}

std::string working_directory()
{
    std::string cwd(4096, '\0');
    if (!getcwd(cwd.data(), cwd.size()))
        return {};
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd;
}

} // namespace

void run_with(int argc, char** argv, RunOptions options)
{
    // A write past the file-size limit (RLIMIT_FSIZE) then fails with EFBIG, which every writer reports (and the
    // atomic write cleans up after), instead of killing the process by SIGXFSZ in the middle of a save.
    std::signal(SIGXFSZ, SIG_IGN);

    // 1. Crash reporting first, so that a failure of any later step is reported. An uncaught failure on the main
    // thread ends the process with exit code 101 whether or not reports can be sent.
    crash::install_panic_hook();
    if (!is_e2e_testing()) {
        std::filesystem::path pending;
        // The record of a fatal signal lives in the local data folder, which a first start has yet to create.
        if (auto dir = paths::local_data_dir(); dir && core::create_directories(*dir))
            pending = *dir / "crash-pending";
        crash::init_crash_reporting(pending);
    }

    // 2–8. The builder, in the order of registration.
    log::Settings log_settings;
    if (auto dir = paths::log_dir())
        log_settings.directory = *dir;
    log_settings.console = options.log_to_stderr ? log::Console::Stderr : log::Console::Stdout;

    // The shell's own page commands come with the shell's defaults: "core.event.listen", "core.event.unlisten"
    // and "core.event.emit" (and the app, window and web view queries) that the page interface calls; the
    // capabilities decide which pages reach them.
    shell::Builder builder;
    builder.command_line(command_line(argc, argv), working_directory())
        .plugin(std::make_shared<shell::CorePlugin>())
        .plugin(std::make_shared<shell::SingleInstancePlugin>(
            [](const shell::App& app, std::vector<std::string> args, std::string cwd) {
                handle_second_launch(app, args, cwd);
            }))
        .plugin(std::make_shared<shell::LogPlugin>(log_settings))
        .invoke_handler(
            [](const shell::App& app, shell::InvokeRequest& request) { return handle_invoke(app, request); })
        .plugin(std::make_shared<shell::DeepLinkPlugin>())
        .plugin(std::make_shared<shell::DialogPlugin>())
        .plugin(std::make_shared<notifications::NotificationPlugin>())
        .plugin(std::make_shared<updater::UpdaterPlugin>())
        .setup([setup = options.setup](shell::App& app) { return setup_app(app, setup); });

    // 9. The configuration, on its own thread.
    auto config = build_config_on_thread();

    // 10. The shell; the plug-ins start here (a second launch hands over and ends in the single-instance one).
    auto app = builder.build(std::move(config), options.make_backend());
    if (!app)
        crash::fatal("building the application failed: " + app.error().text());

    // 11. The event loop owns the main thread from here on.
    shell::run_app(*app, [](const shell::App& a, const shell::RunEvent& event) { handle_run_event(a, event); });
}

void handle_run_event(const shell::App& app, const shell::RunEvent& event)
{
    if (event.kind != shell::RunEventKind::Exit)
        return;
    if (auto cache = app.try_state<skills::SkillCache>())
        skills::reset_skill_cache(*cache, std::nullopt);
    if (auto coordinator = app.try_state<schedules::ScheduleCoordinatorHandle>())
        schedules::stop_schedule_coordinator(*coordinator);
}

void handle_second_launch(const shell::App& app, const std::vector<std::string>& argv, const std::string&)
{
    if (auto deep_link = app.plugin<shell::DeepLinkPlugin>())
        deep_link->handle_cli_arguments(app, argv);
    if (auto shown = main_window::show_main_window(app); !shown)
        log::warn(kLogTarget, "failed to show main window on second launch: {}", shown.error().text());
}

} // namespace zelvo::app
