#pragma once
// The one live application of the tests: a real shell (Builder + headless backend) whose event loop runs on a
// thread of its own for the whole test, so that code which hops to the main thread (App::on_main, post_to_main,
// dialogs, task replies) runs as in the product while the test thread plays a page, a caller on another thread or
// the user.
//
//     test::LiveApp live({
//         .config = test::config_granting({ "dialog.ask" }),
//         .plugins = { std::make_shared<shell::DialogPlugin>() },
//         .webviews = { { "zelvo-window" } },
//         .dialog_answers = { true },
//     });
//     live.send_line({ { "id", 1 }, { "cmd", "dialog.ask" }, { "args", { { "message", "Sure?" } } } });
//     EXPECT_EQ(live.finish(), std::optional<int>(0));     // end of input: every call answered, the loop ended
//     EXPECT_EQ(live.reply(1).value()["ok"], true);
//     EXPECT_EQ(live.lines_with("dialog").size(), 1u);
//
// Three ways in: input lines as the backend reads them from pages (send_line, write_input: the permission check,
// the plug-ins, then the command handler), direct calls of the command handler on the loop's thread (call), and
// any work on the loop's thread (on_main). One way out: every line the backend writes (replies, events and what a
// user would have seen), parsed as it is written and kept in order.
//
// Lifetime: the destructor ends the loop if it still runs (exit code 0) and waits for its thread. The application
// and its output are then left alive until the process ends: tasks that a test started may still hold a copy of
// the application and post to it, and the backend's input reader may still be finishing its last read.

#include "core/json.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/invoke.h"
#include "shell/plugin.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace zelvo::test {

// The identity the tests build the shell with ("Zelvo", "com.korvan.zelvo", "0.5.11"), granting nothing.
shell::AppConfig test_app_config();

// test_app_config() with one capability that grants `commands` to every local page of every window, and the
// plug-ins' settings.
shell::AppConfig config_granting(
    const std::vector<std::string>& commands, core::Json plugin_settings = core::Json::object());

// A local page (zelvo://localhost/index.html, the top frame) in the web view `webview` of the window `window`
// (empty: the window of the same label).
shell::CallerIdentity local_caller(std::string webview = "zelvo-window", std::string window = {});

// State the application manages from the start, as the set-up routine would register it.
class ManagedState {
public:
    // Implicit, so that the options list the states themselves.
    template <shell::NamedState T>
    ManagedState(std::shared_ptr<T> state)
        : m_manage([state = std::move(state)](shell::App app) { return app.manage(state); })
    {
    }
    bool manage(const shell::App& app) const { return m_manage(app); }

private:
    std::function<bool(shell::App)> m_manage;
};

// A web view made before the test goes on, in the window `window` (empty: a window of the same label), which is
// made first when it does not exist yet. It shows the local index page.
struct LiveWebview {
    std::string label;
    std::string window {};
};

struct LiveAppOptions {
    // Identity, capabilities and plug-in settings.
    shell::AppConfig config = test_app_config();
    // Started by the build, in order.
    std::vector<std::shared_ptr<shell::Plugin>> plugins {};
    // The program's command handler (app::handle_invoke, say): it gets the input lines no plug-in takes, and
    // call() calls it directly.
    shell::CommandHandler invoke_handler {};
    // The process's command line (program path first) and working directory; empty: none given.
    std::vector<std::string> argv {};
    std::string cwd {};
    // Managed before the loop starts.
    std::vector<ManagedState> states {};
    // Made on the loop's thread, in order, before the constructor returns.
    std::vector<LiveWebview> webviews {};
    // Runs on the loop's thread after the web views are made, before the constructor returns and so before any
    // input line.
    std::function<void(const shell::App&)> on_ready {};

    // The user behind the headless backend:
    // answers of message dialogs, in order; when they run out dialogs answer false;
    std::vector<bool> dialog_answers {};
    // paths the file dialogs return, in order; when they run out the user picks nothing;
    std::vector<std::string> picks {};
    // hot keys cannot work here (as on a display without X11);
    bool shortcuts_unavailable { false };
    // hot keys (canonical text, "Control+Shift+K") that the system refuses;
    std::vector<std::string> refused_shortcuts {};
    // opening the browser fails with this error kind name ("NotFound").
    std::optional<std::string> browser_failure {};
};

struct RecordedReply {
    bool ok { false };
    std::string payload; // the JSON text of a success, the error text of a failure
    bool during_call { false }; // sent on the delivering thread while the handler was still running
    std::thread::id thread;
};

// Collects the replies of one call; thread-safe.
class ReplyRecorder : public std::enable_shared_from_this<ReplyRecorder> {
public:
    shell::Responder responder();
    // Waits for the first reply; fails the test (and returns an empty reply) if none comes within a minute, so a
    // lost reply cannot hang the run.
    RecordedReply wait();
    std::size_t count() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<RecordedReply> m_replies;
};

struct CallOutcome {
    bool handled { false };
    // Replies sent by the time the handler returned.
    std::size_t replies_at_return { 0 };
    RecordedReply reply;
    // Replies counted once the request was gone and the first reply had arrived.
    std::size_t replies_in_all { 0 };
    // The loop's thread, which delivered the call.
    std::thread::id delivering_thread;
};

class LiveApp {
public:
    // Builds the shell (a build error throws, failing the test), starts the loop on its thread and returns once
    // the web views are made and on_ready has run.
    explicit LiveApp(LiveAppOptions options = {});
    ~LiveApp();
    LiveApp(const LiveApp&) = delete;
    LiveApp& operator=(const LiveApp&) = delete;

    // A handle on the application (handles are cheap copies of one application).
    shell::App& app() { return m_app; }
    const shell::App& app() const { return m_app; }

    // ---- the loop's thread ----
    // Runs `work` on the loop's thread and returns its result once it has run; an exception it throws is thrown
    // here. Throws when the loop ends without having run it. Not from the loop's thread itself.
    template <typename F> std::invoke_result_t<F> on_main(F work) const
    {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            run_on_main(std::function<void()>(std::move(work)));
        } else {
            auto result = std::make_shared<std::optional<R>>();
            run_on_main(std::function<void()>([result, work = std::move(work)]() mutable { result->emplace(work()); }));
            return std::move(**result);
        }
    }

    // ---- input, as the backend reads it from the pages ----
    // One line: a call ({"id", "cmd", "args", "webview", "window", "url"}) or a control ({"control": ...}).
    void send_line(const core::Json& message);
    // Raw input text, whole lines ending in '\n'.
    void write_input(std::string_view text);
    // Ends the input: the loop quits once every call made by an input line is answered. Then waits for that end
    // and returns the exit code (nullopt when the deadline passes).
    std::optional<int> finish(std::chrono::milliseconds deadline = std::chrono::seconds(60));

    // ---- direct calls of the command handler ----
    // Calls the options' command handler on the loop's thread, as the shell delivers a call from `caller`, then
    // waits for the reply of a handled call. `args_json` is parsed as the bridge parses it.
    CallOutcome call(
        std::string command, std::string_view args_json = "{}", shell::CallerIdentity caller = local_caller()) const;
    CallOutcome call_json(std::string command, core::Json args, shell::CallerIdentity caller = local_caller()) const;

    // ---- output ----
    // Every line written so far. Called from a thread other than the loop's while the loop runs, it first lets
    // the loop finish the work posted before the call (and the work that work posts), so what that work wrote is
    // in.
    std::vector<core::Json> lines() const;
    // The lines that hold `key`.
    std::vector<core::Json> lines_with(std::string_view key) const;
    // The event lines ({"event", "payload", "webview"}).
    std::vector<core::Json> events() const { return lines_with("event"); }
    // The reply line of the input call `id`, or nullopt.
    std::optional<core::Json> reply(int id) const;
    // Blocks until an output line (also one written before the call) satisfies `match` and returns it, or
    // nullopt when the deadline passes. The deadline is a safety net for a broken test, not a measure of speed.
    std::optional<core::Json> wait_for_line(std::function<bool(const core::Json&)> match,
        std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
    // Called with each output line on the thread that writes it, before that thread goes on (for a dialog: before
    // its answer is given). It must not make the backend write anything.
    void set_line_hook(std::function<void(const core::Json&)> hook);

    // ---- the end of the loop ----
    // Blocks until the loop has ended (the code under test asked for an exit or a restart, or the input ended)
    // and returns its exit code, or nullopt when the deadline passes.
    std::optional<int> wait_for_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
    bool restart_requested() const;

private:
    struct Output;

    void run_on_main(std::function<void()> work) const;
    // Two empty round trips through the loop, when it runs and this is not its thread.
    void settle() const;
    bool loop_ended() const;

    std::shared_ptr<Output> m_output;
    shell::CommandHandler m_handler;
    shell::App m_app;
    std::thread m_loop;
    mutable std::mutex m_input_mutex;
    int m_input_writer { -1 };
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::optional<int> m_exit_code;
};

} // namespace zelvo::test
