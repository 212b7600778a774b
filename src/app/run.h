#pragma once
// Process start-up and shell assembly.

#include "app/setup.h"
#include "shell/app.h"
#include "shell/backend.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::app {

struct RunOptions {
    // Makes the backend on the main thread, once, after crash reporting is set up.
    std::function<std::unique_ptr<shell::Backend>()> make_backend;
    // Where the log's console copy goes (the headless program keeps standard output for its pages).
    bool log_to_stderr { false };
    // The set-up routine's inputs (the product's fixed values; a test program may point it at its own server).
    SetupOptions setup {};
};

// The process entry: crash reporting, the shell with its plug-ins, the set-up routine and the event loop, on the
// backend the caller chooses (the product's main picks GTK, zelvo-headless its JSON-lines backend). Never
// returns. Main thread.
[[noreturn]] void run_with(int argc, char** argv, RunOptions options);

// Called by the single-instance plug-in on the main thread of the running instance when the program is
// launched a second time: hands the command line to the deep-link plug-in, then shows the main window.
void handle_second_launch(const shell::App& app, const std::vector<std::string>& argv, const std::string& cwd);

// Called by the event loop for every run event; acts on the exit event only.
void handle_run_event(const shell::App& app, const shell::RunEvent& event);

} // namespace zelvo::app
