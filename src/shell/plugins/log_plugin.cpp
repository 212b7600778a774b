/*
 * Starts logging with the settings given to the constructor and lets pages write log lines through
 * "log.write" with a level, a message and an optional target. A log file that cannot be opened is
 * reported on stderr, and start() still succeeds.
 */
#include "shell/plugins/log_plugin.h"

#include "shell/plugins/args.h"

#include <cstdio>

namespace zelvo::shell {

LogPlugin::LogPlugin(log::Settings settings)
    : m_settings(std::move(settings))
{
}

Result<void> LogPlugin::start(const App&)
{
    if (auto ready = log::init(m_settings); !ready) {
        auto text = "zelvo: the log file could not be opened: " + ready.error().text() + "\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    return {};
}

// Only the five lower-case names match; e.g. "WARN" or "warning" fail.
Result<log::Level> LogPlugin::parse_level(std::string_view text)
{
    if (text == "trace")
        return log::Level::Trace;
    if (text == "debug")
        return log::Level::Debug;
    if (text == "info")
        return log::Level::Info;
    if (text == "warn")
        return log::Level::Warn;
    if (text == "error")
        return log::Level::Error;
    return fail("unknown log level \"" + std::string(text) + "\"");
}

bool LogPlugin::handle(std::string_view command, InvokeRequest& request)
{
    if (command != "write")
        return false;
    plugin_args::Args args("log.write", request.args);
    auto written = [&]() -> Result<void> {
        auto level_text = TRY(args.string("level"));
        // Rewraps an unknown level as an invalid-argument error of log.write, so it is reported
        // like the other argument errors.
        auto level = TRY(parse_level(level_text).map_error([&](Error e) { return args.invalid(e.text()); }));
        auto message = TRY(args.string("message"));
        auto target = TRY(args.optional_string("target"));
        // Page lines are tagged "webview", or "webview:<target>" when a target is given; e.g.
        // target "auth" gives "webview:auth".
        log::write(level, target ? "webview:" + *target : std::string("webview"), message);
        return {};
    }();
    plugin_args::reply(request.responder, written);
    return true;
}

} // namespace zelvo::shell
