#pragma once
// A real application (Builder + headless backend, its loop not running) and a responder that records replies, for
// driving the dispatcher directly.

#include "app/dispatch.h"
#include "core/json.h"
#include "shell/app.h"
#include "shell/invoke.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::test {

struct RecordedReply {
    bool ok { false };
    std::string payload; // the JSON text of a success, the error text of a failure
    bool during_call { false }; // sent on the calling thread while handle_invoke was still running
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
    std::size_t replies_at_return { 0 };
    RecordedReply reply;
    // Replies counted once the request was gone and the first reply had arrived.
    std::size_t replies_in_all { 0 };
};

class DispatchFixture {
public:
    DispatchFixture();
    ~DispatchFixture();

    shell::App& app() { return m_app; }

    // Calls handle_invoke from this thread as the main webview's local page would, then waits for the reply of
    // a handled call. `args_json` is parsed as the bridge parses it.
    CallOutcome call(std::string command, std::string_view args_json = "{}") const;
    CallOutcome call_json(std::string command, core::Json args) const;

private:
    std::FILE* m_input { nullptr };
    std::FILE* m_output { nullptr };
    shell::App m_app;
};

// The caller the fixture's calls come from.
shell::CallerIdentity main_webview_caller();

} // namespace zelvo::test
