#pragma once
// A shell with the headless backend whose event loop runs on a thread of its own while a test drives it, for
// code that spans the main thread, run-time tasks and dialog threads. What a user would have seen (dialogs,
// browser openings, navigations, a restart) arrives as the backend's output lines, which are parsed and kept
// as they are written.
//
// The loop never sees the end of its input: it runs until the code under test (or the destructor) asks it to
// exit. The App is deliberately never destroyed: the backend's input reader is a detached thread that stays
// blocked on that never-ending input, and tasks started by the code under test may still hold the App.

#include "core/json.h"
#include "shell/app.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::test {

struct LiveShellOptions {
    // Scripted answers of message dialogs, in order; when they run out dialogs answer false.
    std::vector<bool> dialog_answers;
    // Opening the browser fails with this error kind name.
    std::optional<std::string> browser_failure;
    // Web views made before the test starts, each in a window of the same label.
    std::vector<std::string> webviews { "zelvo-window" };
};

class LiveShell {
public:
    explicit LiveShell(LiveShellOptions options = {});
    // Asks the loop to end, if it still runs, and waits for its thread.
    ~LiveShell();
    LiveShell(const LiveShell&) = delete;
    LiveShell& operator=(const LiveShell&) = delete;

    // A handle on the application (handles are cheap copies of one application).
    shell::App app() const { return m_app; }

    // Runs `work` on the loop's (main) thread and waits until it has run.
    void on_main(std::function<void()> work);

    // Every output line so far, and those holding `key`.
    std::vector<core::Json> lines() const;
    std::vector<core::Json> lines_with(const std::string& key) const;

    // Blocks until an output line (also one written before the call) satisfies `match` and returns it, or
    // nullopt when the deadline passes. The deadline is a safety net for a broken test, not a measure of speed.
    std::optional<core::Json> wait_for_line(std::function<bool(const core::Json&)> match,
        std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

    // Called with each output line on the thread that writes it, before that thread goes on (for a dialog: before
    // its answer is given). It must not make the backend write anything.
    void set_line_hook(std::function<void(const core::Json&)> hook);

    // Blocks until the loop has ended (the code under test asked for an exit or a restart) and returns its exit
    // code, or nullopt when the deadline passes.
    std::optional<int> wait_for_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
    bool restart_requested() const;

private:
    struct Output;

    std::shared_ptr<Output> m_output;
    shell::App m_app;
    std::thread m_loop;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::optional<int> m_exit_code;
};

} // namespace zelvo::test
