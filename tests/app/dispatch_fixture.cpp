#include "app/dispatch_fixture.h"

#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "support/keep_until_exit.h"

#include <chrono>

#include <gtest/gtest.h>

namespace zelvo::test {

namespace {
thread_local bool t_inside_handle_invoke = false;
}

shell::Responder ReplyRecorder::responder()
{
    return shell::Responder([self = shared_from_this()](bool ok, std::string payload) {
        std::lock_guard lock(self->m_mutex);
        self->m_replies.push_back(
            RecordedReply { ok, std::move(payload), t_inside_handle_invoke, std::this_thread::get_id() });
        self->m_arrived.notify_all();
    });
}

RecordedReply ReplyRecorder::wait()
{
    std::unique_lock lock(m_mutex);
    if (!m_arrived.wait_for(lock, std::chrono::minutes(1), [&] { return !m_replies.empty(); })) {
        ADD_FAILURE() << "no reply arrived";
        return {};
    }
    return m_replies.front();
}

std::size_t ReplyRecorder::count() const
{
    std::lock_guard lock(m_mutex);
    return m_replies.size();
}

shell::CallerIdentity main_webview_caller()
{
    shell::CallerIdentity caller;
    caller.webview_label = "zelvo-window";
    caller.window_label = "zelvo-window";
    caller.source.local = true;
    caller.source.url = "zelvo://localhost/index.html";
    return caller;
}

DispatchFixture::DispatchFixture()
    : m_input(std::tmpfile())
    , m_output(std::tmpfile())
{
    shell::headless::Options options;
    options.input = m_input;
    options.output = m_output;
    auto built = shell::Builder().build(shell::AppConfig {}, shell::headless::make_backend(std::move(options)));
    if (!built)
        ADD_FAILURE() << "the shell was not built: " << built.error().text();
    else
        m_app = *built;
}

DispatchFixture::~DispatchFixture()
{
    // Task replies may still be running on the run time with a copy of the application, and work posted to the
    // never-run loop (event deliveries to pages) holds the application too: the application and its files stay
    // until the process ends rather than be closed under them.
    keep_until_exit(std::make_shared<shell::App>(m_app));
}

CallOutcome DispatchFixture::call(std::string command, std::string_view args_json) const
{
    auto args = core::parse_strict_json(args_json);
    if (!args) {
        ADD_FAILURE() << "bad test arguments " << args_json << ": " << args.error().text();
        return {};
    }
    return call_json(std::move(command), std::move(*args));
}

CallOutcome DispatchFixture::call_json(std::string command, core::Json args) const
{
    auto recorder = std::make_shared<ReplyRecorder>();
    CallOutcome outcome;
    {
        shell::InvokeRequest request { std::move(command), std::move(args), main_webview_caller(),
            recorder->responder() };
        t_inside_handle_invoke = true;
        outcome.handled = app::handle_invoke(m_app, request);
        t_inside_handle_invoke = false;
        outcome.replies_at_return = recorder->count();
        if (!outcome.handled)
            return outcome; // the request (and its unanswered responder) is the shell's again
    }
    outcome.reply = recorder->wait();
    outcome.replies_in_all = recorder->count();
    return outcome;
}

} // namespace zelvo::test
