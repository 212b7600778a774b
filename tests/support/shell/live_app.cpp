/*
 * Runs a real shell with the headless backend on a dedicated loop thread for one test. Input goes
 * through a pipe whose write end the test holds. Output goes through a stdio stream backed by
 * Output::write, which splits it into JSON lines. The test thread reaches the loop by posting work
 * and waiting on m_mutex/m_changed for it to run or for the loop to end. m_exit_code is set once,
 * when backend().run returns, and both the waits and the destructor check it.
 */
#include "support/shell/live_app.h"

#include "shell/app_inner.h"
#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "shell/window.h"
#include "support/keep_until_exit.h"

#include <cerrno>
#include <cstdio>
#include <future>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelvo::test {

namespace {

// Set on the loop's thread while call() runs the command handler.
thread_local bool t_inside_handler = false;

// An RAII guard, so the flag is cleared even when the handler throws; the scope in call_json sets
// it around the handler alone.
class InsideHandler {
public:
    InsideHandler() { t_inside_handler = true; }
    ~InsideHandler() { t_inside_handler = false; }
    InsideHandler(const InsideHandler&) = delete;
    InsideHandler& operator=(const InsideHandler&) = delete;
};

} // namespace

shell::AppConfig test_app_config()
{
    shell::AppConfig config;
    config.product_name = "Zelvo";
    config.identifier = "com.korvan.zelvo";
    config.version = "0.5.11";
    return config;
}

shell::AppConfig config_granting(const std::vector<std::string>& commands, core::Json plugin_settings)
{
    auto config = test_app_config();
    config.plugin_settings = std::move(plugin_settings);
    // The scoped permission lists the commands; the capability below grants it to local pages in
    // every window ("*").
    config.catalog.add_scoped("test:allow-all", commands);
    shell::Capability capability;
    capability.identifier = "test";
    capability.local = true;
    capability.windows = { "*" };
    capability.permissions = { "test:allow-all" };
    config.capabilities.push_back(capability);
    return config;
}

shell::CallerIdentity local_caller(std::string webview, std::string window)
{
    shell::CallerIdentity caller;
    // An empty window label means the window is named after the web view.
    caller.window_label = window.empty() ? webview : std::move(window);
    caller.webview_label = std::move(webview);
    caller.source.local = true;
    caller.source.url = "zelvo://localhost/index.html";
    return caller;
}

shell::Responder ReplyRecorder::responder()
{
    // Capturing shared_from_this keeps the recorder alive as long as any copy of the responder,
    // even after the call has returned. The recorder must therefore be owned by a shared_ptr, as
    // call_json makes it. during_call is true only when the reply is sent on the loop thread while
    // the handler runs.
    return shell::Responder([self = shared_from_this()](bool ok, std::string payload) {
        std::lock_guard lock(self->m_mutex);
        self->m_replies.push_back(
            RecordedReply { ok, std::move(payload), t_inside_handler, std::this_thread::get_id() });
        self->m_arrived.notify_all();
    });
}

RecordedReply ReplyRecorder::wait()
{
    std::unique_lock lock(m_mutex);
    // The predicate also covers a reply that came before the wait began, and spurious wakeups.
    // After one minute the test fails and an empty reply is returned.
    if (!m_arrived.wait_for(lock, std::chrono::minutes(1), [&] { return !m_replies.empty(); })) {
        ADD_FAILURE() << "no reply arrived";
        return {};
    }
    // Only the first reply is returned; count() shows whether more followed.
    return m_replies.front();
}

std::size_t ReplyRecorder::count() const
{
    std::lock_guard lock(m_mutex);
    return m_replies.size();
}

// The backend's output: a stream whose writes land here, split into lines and parsed.
struct LiveApp::Output {
    std::mutex mutex;
    std::condition_variable changed;
    std::string partial;
    std::vector<core::Json> lines;
    std::function<void(const core::Json&)> hook;
    FILE* stream { nullptr };

    // The write callback of fopencookie. Bytes are appended to `partial`, and each complete line
    // is cut off and parsed, while an unfinished tail waits for the next write. For example,
    // `{"a":1}\n{"b` yields one line and keeps `{"b`. A line that is not JSON fails the test and
    // is dropped.
    static ssize_t write(void* cookie, const char* data, size_t size)
    {
        auto* self = static_cast<Output*>(cookie);
        std::vector<core::Json> complete;
        std::function<void(const core::Json&)> hook;
        {
            std::lock_guard lock(self->mutex);
            self->partial.append(data, size);
            std::size_t newline;
            while ((newline = self->partial.find('\n')) != std::string::npos) {
                auto text = self->partial.substr(0, newline);
                self->partial.erase(0, newline + 1);
                auto parsed = core::parse_strict_json(text);
                if (!parsed)
                    ADD_FAILURE() << "the backend wrote a line that is not JSON (" << parsed.error().text()
                                  << "): " << text;
                else
                    complete.push_back(std::move(*parsed));
            }
            // The hook is copied under the lock and called outside it, before the line is stored,
            // so the hook sees each line before any wait_for_line can.
            hook = self->hook;
        }
        for (const auto& line : complete) {
            if (hook)
                hook(line);
            std::lock_guard lock(self->mutex);
            self->lines.push_back(line);
        }
        self->changed.notify_all();
        // Returning the full size tells stdio that every byte was consumed.
        return static_cast<ssize_t>(size);
    }
};

LiveApp::LiveApp(LiveAppOptions options)
    : m_output(std::make_shared<Output>())
    , m_handler(options.invoke_handler)
{
    // The stream and its cookie are never closed: the backend may write until its loop has ended, and the
    // application is kept (see the header).
    keep_until_exit(m_output);
    cookie_io_functions_t functions {};
    functions.write = &Output::write;
    m_output->stream = ::fopencookie(m_output.get(), "w", functions);
    if (!m_output->stream)
        throw std::runtime_error("fopencookie");
    // Line buffering hands each line to Output::write as soon as its newline is written.
    std::setvbuf(m_output->stream, nullptr, _IOLBF, 0);

    // The input: a pipe whose write end is the test's. Its read end belongs to the backend's reader for good.
    int input[2];
    // O_CLOEXEC keeps child processes started by the code under test from inheriting the pipe
    // ends. An inherited write end would keep the reader from ever seeing the end of input.
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the loop's input");
    m_input_writer = input[1];

    shell::headless::Options backend;
    backend.dialog_answers = std::move(options.dialog_answers);
    backend.picked_paths = std::move(options.picks);
    backend.shortcuts_unavailable = options.shortcuts_unavailable;
    backend.refused_shortcuts = std::move(options.refused_shortcuts);
    backend.browser_failure = std::move(options.browser_failure);
    backend.input = ::fdopen(input[0], "r");
    backend.output = m_output->stream;

    shell::Builder builder;
    for (auto& plugin : options.plugins)
        builder.plugin(std::move(plugin));
    if (m_handler)
        builder.invoke_handler(m_handler);
    if (!options.argv.empty())
        builder.command_line(std::move(options.argv), std::move(options.cwd));
    auto built = builder.build(std::move(options.config), shell::headless::make_backend(std::move(backend)));
    if (!built)
        throw std::runtime_error("the shell was not built: " + built.error().text());
    m_app = *built;
    // Kept for the life of the process (see the header).
    keep_until_exit(std::make_shared<shell::App>(m_app));
    // manage returns false when a state of that type is already managed.
    for (const auto& state : options.states)
        if (!state.manage(m_app))
            ADD_FAILURE() << "a state of the options was managed twice";

    std::promise<void> ready;
    // ready is captured by reference. set_value is its last use, and the constructor blocks on it
    // before ready goes out of scope.
    m_loop
        = std::thread([this, &ready, webviews = std::move(options.webviews), on_ready = std::move(options.on_ready)] {
              // run blocks for the life of the loop; the callback runs once on the loop thread at
              // its start.
              int code = m_app.backend().run(m_app, [&] {
                  try {
                      for (const auto& webview : webviews) {
                          const auto window_label = webview.window.empty() ? webview.label : webview.window;
                          if (!m_app.window(window_label)) {
                              shell::WindowSpec window;
                              window.label = window_label;
                              if (auto made = m_app.create_window(window); !made)
                                  ADD_FAILURE() << "window " << window_label << ": " << made.error().text();
                          }
                          shell::WebviewSpec spec;
                          spec.label = webview.label;
                          spec.url = "/index.html";
                          if (auto made = m_app.create_webview(window_label, spec); !made)
                              ADD_FAILURE() << "web view " << webview.label << ": " << made.error().text();
                      }
                      if (on_ready)
                          on_ready(m_app);
                  } catch (const std::exception& e) {
                      // Catching here lets ready still be set, so the constructor does not wait
                      // forever on a failed start.
                      ADD_FAILURE() << "the start of the live application threw: " << e.what();
                  }
                  ready.set_value();
              });
              {
                  std::lock_guard lock(m_mutex);
                  // Set under m_mutex and announced on m_changed, which wake both wait_for_exit
                  // and run_on_main.
                  m_exit_code = code;
              }
              m_changed.notify_all();
          });
    ready.get_future().wait();
}

LiveApp::~LiveApp()
{
    // exit(0) is sent only to a loop that still runs; an ended loop keeps its own exit code.
    if (!loop_ended())
        m_app.exit(0);
    if (m_loop.joinable())
        m_loop.join();
    {
        std::lock_guard lock(m_input_mutex);
        if (m_input_writer >= 0)
            ::close(m_input_writer);
        m_input_writer = -1;
    }
    // Pushes out anything still in the stream's buffer, such as a last line without a newline.
    std::fflush(m_output->stream);
}

bool LiveApp::loop_ended() const
{
    std::lock_guard lock(m_mutex);
    return m_exit_code.has_value();
}

void LiveApp::run_on_main(std::function<void()> work) const
{
    // Waiting on the loop thread for work posted to that same loop would deadlock, since the loop
    // cannot run the work while it is blocked.
    if (m_app.on_main_thread())
        throw std::logic_error("LiveApp::on_main called on the loop's own thread");
    struct Done {
        bool ran { false };
        std::exception_ptr error;
    };
    // Done is shared with the posted work, because that work may still run after this call has
    // thrown on the loop's end.
    auto done = std::make_shared<Done>();
    m_app.post_to_main([this, done, work = std::move(work)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        {
            // The same mutex guards m_exit_code, so a single condition variable wakes this wait
            // for either event.
            std::lock_guard lock(m_mutex);
            done->ran = true;
            done->error = error;
        }
        m_changed.notify_all();
    });
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return done->ran || m_exit_code.has_value(); });
    if (!done->ran)
        throw std::runtime_error("the loop ended before the work posted to it ran");
    if (done->error)
        std::rethrow_exception(done->error);
}

void LiveApp::settle() const
{
    if (m_app.on_main_thread())
        return;
    // The first empty round trip runs after the work posted before it. The second is posted after
    // whatever that work posted, and so runs after it too, if the loop runs posted work in order.
    for (int round = 0; round < 2; ++round) {
        if (loop_ended())
            return;
        try {
            run_on_main([] {});
        } catch (const std::runtime_error&) {
            return; // the loop ended meanwhile: what it wrote is all there is
        }
    }
}

void LiveApp::send_line(const core::Json& message)
{
    write_input(message.dump() + "\n");
}

void LiveApp::write_input(std::string_view text)
{
    std::lock_guard lock(m_input_mutex);
    if (m_input_writer < 0) {
        ADD_FAILURE() << "input written after its end: " << text;
        return;
    }
    // write may take only part of the text, so the rest is retried, as is a call interrupted by a
    // signal (EINTR).
    while (!text.empty()) {
        auto n = ::write(m_input_writer, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ADD_FAILURE() << "the loop's input cannot be written";
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<int> LiveApp::finish(std::chrono::milliseconds deadline)
{
    {
        std::lock_guard lock(m_input_mutex);
        // Closing the write end gives the backend's reader end of input, which lets the loop end.
        if (m_input_writer >= 0)
            ::close(m_input_writer);
        m_input_writer = -1;
    }
    return wait_for_exit(deadline);
}

CallOutcome LiveApp::call(std::string command, std::string_view args_json, shell::CallerIdentity caller) const
{
    auto args = core::parse_strict_json(args_json);
    if (!args) {
        ADD_FAILURE() << "bad test arguments " << args_json << ": " << args.error().text();
        return {};
    }
    return call_json(std::move(command), std::move(*args), std::move(caller));
}

CallOutcome LiveApp::call_json(std::string command, core::Json args, shell::CallerIdentity caller) const
{
    if (!m_handler) {
        ADD_FAILURE() << "call() needs the options' invoke_handler";
        return {};
    }
    auto recorder = std::make_shared<ReplyRecorder>();
    CallOutcome outcome;
    // Capturing by reference is enough here: on_main returns only after the work has run.
    on_main([&] {
        shell::InvokeRequest request { std::move(command), std::move(args), std::move(caller), recorder->responder() };
        {
            // The guard's scope ends before the count, so the flag covers the handler call alone.
            InsideHandler inside;
            outcome.handled = m_handler(m_app, request);
        }
        outcome.replies_at_return = recorder->count();
        outcome.delivering_thread = std::this_thread::get_id();
        // An unhandled request (and its unanswered responder) is the shell's again; it ends here.
    });
    // An unhandled call gets no reply, so waiting here would only time out.
    if (!outcome.handled)
        return outcome;
    outcome.reply = recorder->wait();
    outcome.replies_in_all = recorder->count();
    return outcome;
}

std::vector<core::Json> LiveApp::lines() const
{
    settle();
    std::lock_guard lock(m_output->mutex);
    return m_output->lines;
}

std::vector<core::Json> LiveApp::lines_with(std::string_view key) const
{
    std::vector<core::Json> found;
    // lines() returns a copy, so its elements can be moved out.
    for (auto& line : lines())
        if (line.is_object() && line.contains(key))
            found.push_back(std::move(line));
    return found;
}

std::optional<core::Json> LiveApp::reply(int id) const
{
    for (auto& line : lines())
        if (line.is_object() && line.contains("id") && line["id"] == id)
            return std::move(line);
    return std::nullopt;
}

std::optional<core::Json> LiveApp::wait_for_line(
    std::function<bool(const core::Json&)> match, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(m_output->mutex);
    std::optional<core::Json> found;
    // The scan covers every kept line, including ones written before the call, and repeats on each
    // notify. If the deadline passes, found stays empty.
    m_output->changed.wait_for(lock, deadline, [&] {
        for (const auto& line : m_output->lines) {
            if (match(line)) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

void LiveApp::set_line_hook(std::function<void(const core::Json&)> hook)
{
    std::lock_guard lock(m_output->mutex);
    m_output->hook = std::move(hook);
}

std::optional<int> LiveApp::wait_for_exit(std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, deadline, [&] { return m_exit_code.has_value(); });
    // nullopt means the loop was still running at the deadline.
    return m_exit_code;
}

bool LiveApp::restart_requested() const
{
    // The restart flag is an atomic in the application's shared state, read without m_mutex.
    return m_app.inner()->restart_requested.load();
}

} // namespace zelvo::test
