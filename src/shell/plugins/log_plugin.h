#pragma once
// The log plug-in: sets up the process-wide log when the shell is built and lets pages write records.
//
// Page command "log.write" {level: "trace"|"debug"|"info"|"warn"|"error", message: string, target?: string}
// writes one record with the target "webview" (or "webview:<target>") and replies null. Records below the
// process-wide level (info) are dropped like every other record. The logger escapes control characters and line
// separators, and the brackets of targets, so a page cannot add lines of its own nor make its record pass for
// another target or level.
//
// Threads: start() and handle() run on the main thread.

#include "core/log.h"
#include "shell/plugin.h"

namespace zelvo::shell {

class LogPlugin final : public Plugin {
public:
    explicit LogPlugin(log::Settings settings);

    std::string_view name() const override { return "log"; }
    // Installs the log outputs. A log file that cannot be opened is reported on standard error and the start
    // goes on (the log then writes to the console alone); never fails.
    Result<void> start(const App& app) override;
    bool handle(std::string_view command, InvokeRequest& request) override;

    // "trace", "debug", "info", "warn", "error" (lower case only).
    static Result<log::Level> parse_level(std::string_view text);

private:
    log::Settings m_settings;
};

} // namespace zelvo::shell
