#pragma once
// Runs a shell with the headless backend inside a test: the pages' command lines come from a string, the output
// lines (replies, events, dialogs, ...) are collected and parsed once the loop has ended.

#include "core/json.h"
#include "shell/app.h"
#include "shell/builder.h"
#include "shell/config.h"
#include "shell/headless/headless_backend.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::test {

// A configuration whose one capability grants `commands` to every local page of every window.
shell::AppConfig config_granting(
    const std::vector<std::string>& commands, core::Json plugin_settings = core::Json::object());

struct HeadlessRun {
    int exit_code { -1 };
    std::vector<core::Json> lines;

    // The reply line of a call, or nullopt.
    std::optional<core::Json> reply(int id) const;
    // The event lines (each {"event", "payload", "webview"}).
    std::vector<core::Json> events() const;
    // Lines that hold `key`.
    std::vector<core::Json> with(const std::string& key) const;
};

// Builds the shell from `builder` with a headless backend (options.input and options.output are replaced),
// runs its loop until every input line is answered, and returns what the backend wrote. `on_ready` runs on the
// loop's thread before the first input line. Build errors fail the test and return exit code -1.
HeadlessRun run_headless(shell::Builder& builder, shell::AppConfig config, shell::headless::Options options,
    const std::string& input, std::function<void(const shell::App&)> on_ready = {});

// A window "main" with a web view "main" showing the local index page, made on the loop's thread.
void make_main_window(const shell::App& app, const std::vector<std::string>& extra_webviews = {});

} // namespace zelvo::test
