/*
 * Runs a headless shell's event loop on a thread of its own and turns what the backend writes into
 * parsed JSON lines that tests can read or wait on. The constructor gives the backend a
 * line-buffered stream that feeds Output::write and an input pipe that never reaches end of file.
 * It then builds the App, starts the loop thread, and returns only once the requested web views
 * have been created. Output lines are guarded by the Output mutex and announced through its
 * condition variable, while the exit code has the shell's own mutex and condition variable.
 */
#include "support/shell/live_shell.h"

#include "shell/app_inner.h"
#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "support/keep_until_exit.h"

#include <future>
#include <stdexcept>

#include <unistd.h>

#include <gtest/gtest.h>

namespace zelvo::test {

namespace {

// Input that never ends: the read end of a pipe whose write end is never closed. One for the process; every
// backend's reader blocks on it for good.
FILE* never_ending_input()
{
    // Built once, on the first call, by a thread-safe static initialisation; the write end fds[1]
    // stays open, so a read never sees end of file.
    static FILE* const input = [] {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        return ::fdopen(fds[0], "r");
    }();
    return input;
}

} // namespace

// The backend's output: a stream whose writes land here, split into lines and parsed.
struct LiveShell::Output {
    std::mutex mutex;
    std::condition_variable changed;
    std::string partial;
    std::vector<core::Json> lines;
    std::function<void(const core::Json&)> hook;
    FILE* stream { nullptr };

    // Called by the C stream when it flushes; a call may carry part of a line or several lines, so
    // bytes wait in partial until a newline comes. For example, {"a":1} followed by a newline and
    // then {"b" parses one object and keeps {"b" for the next call.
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
                // Parsing without exceptions: a malformed line becomes a discarded value and fails
                // the test instead of throwing through the C stream.
                auto parsed = core::Json::parse(text, nullptr, false);
                if (parsed.is_discarded())
                    ADD_FAILURE() << "the backend wrote a line that is not JSON: " << text;
                else
                    complete.push_back(std::move(parsed));
            }
            // The hook is copied under the lock and called after the lock is released, so a hook
            // that calls lines() does not deadlock on this mutex.
            hook = self->hook;
        }
        // Each line is stored only after its hook has run, so a waiter never sees a line before
        // its hook has finished.
        for (const auto& line : complete) {
            if (hook)
                hook(line);
            std::lock_guard lock(self->mutex);
            self->lines.push_back(line);
        }
        self->changed.notify_all();
        // Reporting the full size tells the stream that every byte was taken, including those
        // still held in partial.
        return static_cast<ssize_t>(size);
    }
};

LiveShell::LiveShell(LiveShellOptions options)
    : m_output(std::make_shared<Output>())
{
    cookie_io_functions_t functions {};
    functions.write = &Output::write;
    // The stream and its cookie are never closed: the backend may write until the loop has ended, and the App
    // is kept (see the header).
    keep_until_exit(m_output);
    m_output->stream = ::fopencookie(m_output.get(), "w", functions);
    if (!m_output->stream)
        throw std::runtime_error("fopencookie");
    // Line buffering flushes at each newline, so complete lines reach Output::write and the
    // waiters without an explicit flush.
    std::setvbuf(m_output->stream, nullptr, _IOLBF, 0);

    shell::headless::Options backend_options;
    backend_options.dialog_answers = std::move(options.dialog_answers);
    backend_options.browser_failure = std::move(options.browser_failure);
    backend_options.input = never_ending_input();
    backend_options.output = m_output->stream;

    shell::AppConfig config;
    config.product_name = "Zelvo";
    config.identifier = "com.korvan.zelvo";
    config.version = "0.5.11";
    shell::Builder builder;
    auto built = builder.build(std::move(config), shell::headless::make_backend(std::move(backend_options)));
    if (!built)
        throw std::runtime_error("the shell was not built: " + built.error().text());
    m_app = *built;
    // Kept for the life of the process (see the header).
    keep_until_exit(std::make_shared<shell::App>(m_app));

    std::promise<void> ready;
    // ready lives on the constructor's stack; the wait at the end keeps it alive until set_value
    // has run on the loop thread.
    m_loop = std::thread([this, &ready, webviews = std::move(options.webviews)] {
        // The callback runs on the loop thread once the loop is running and makes one window and
        // one web view per label, skipping the web view when its window could not be made.
        int code = m_app.backend().run(m_app, [&] {
            for (const auto& label : webviews) {
                shell::WindowSpec window;
                window.label = label;
                auto made = m_app.create_window(window);
                shell::WebviewSpec webview;
                webview.label = label;
                webview.url = "/index.html";
                if (made)
                    (void)m_app.create_webview(label, webview);
            }
            ready.set_value();
        });
        {
            std::lock_guard lock(m_mutex);
            m_exit_code = code;
        }
        m_changed.notify_all();
    });
    ready.get_future().wait();
}

LiveShell::~LiveShell()
{
    bool running;
    {
        std::lock_guard lock(m_mutex);
        // An empty exit code means the loop has not returned yet; a loop that has already ended is
        // not asked to exit again.
        running = !m_exit_code;
    }
    if (running)
        m_app.exit(0);
    m_loop.join();
    // The stream is never closed, so bytes it still buffers are pushed out here.
    std::fflush(m_output->stream);
}

void LiveShell::on_main(std::function<void()> work)
{
    std::promise<void> done;
    // done lives on this stack frame, and the wait below keeps it valid until the posted task has
    // set it.
    m_app.post_to_main([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

std::vector<core::Json> LiveShell::lines() const
{
    std::lock_guard lock(m_output->mutex);
    // Returns a copy, so callers can iterate without the lock while the backend keeps writing.
    return m_output->lines;
}

std::vector<core::Json> LiveShell::lines_with(const std::string& key) const
{
    std::vector<core::Json> found;
    for (auto& line : lines())
        if (line.is_object() && line.contains(key))
            found.push_back(line);
    return found;
}

std::optional<core::Json> LiveShell::wait_for_line(
    std::function<bool(const core::Json&)> match, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(m_output->mutex);
    std::optional<core::Json> found;
    // The predicate runs on stored lines before any wait and again after each notification, so a
    // line written before the call is found. match runs under the output mutex, so it must not
    // call lines().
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

void LiveShell::set_line_hook(std::function<void(const core::Json&)> hook)
{
    std::lock_guard lock(m_output->mutex);
    m_output->hook = std::move(hook);
}

std::optional<int> LiveShell::wait_for_exit(std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(m_mutex);
    // The exit code is read after the wait either way, so an exit reached just at the deadline is
    // still reported.
    m_changed.wait_for(lock, deadline, [&] { return m_exit_code.has_value(); });
    return m_exit_code;
}

bool LiveShell::restart_requested() const
{
    return m_app.inner()->restart_requested.load();
}

} // namespace zelvo::test
