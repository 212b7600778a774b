/*
 * Tests Session over the stdio transport with Node child processes: the reference server, and a
 * scripted fixture whose command-line behaviour words choose what it does wrong. Each test builds
 * a StdioServerSpec, awaits start_stdio_transport and then Session::start, and blocks on the
 * coroutines with block_on. The tests cover the handshake contents and accepted versions, start
 * and listing failures with their exact texts, paging and its bounds, per-call deadlines with
 * their cancellations, and errors that end the session. They also cover requests and notifications
 * from the server, forwarding of stderr lines, and the killing of the server's process group on
 * close.
 */
#include "core/oneshot.h"
#include "mcp/session.h"
#include "mcp/session_test_support.h"
#include "mcp/stdio_transport.h"
#include "support/process_watch.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::mcp {
namespace {

using namespace std::chrono_literals;
using core::Json;
using test_support::call;
using test_support::kCallDeadline;
using test_support::kEverythingServer;
using test_support::kStartDeadline;

// The scripted fixture's path comes from the build's ZV_TESTS_DIR definition.
const std::string kScriptedServer = std::string(ZV_TESTS_DIR) + "/peers/mcp_scripted_server.js";

// Lines a server wrote to its standard error, collected across threads.
class StderrLines {
public:
    void add(std::string line)
    {
        // Lines are appended under the lock and every waiter is woken, so each wait_for re-checks
        // the count after each new line.
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
    }

    // The lines once there are at least `count` of them (the test's own timeout is the real limit).
    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // The returned copy holds every line so far, which may be more than `count`.
        m_changed.wait(lock, [&] { return m_lines.size() >= count; });
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Runs the configured Node binary with the script as its first argument, followed by the behaviour
// words. PATH is passed on, with a fixed fallback when the test's environment has none.
StdioServerSpec node_server(std::string script, std::vector<std::string> args)
{
    StdioServerSpec spec;
    spec.program = ZV_NODE_BIN;
    spec.args.push_back(std::move(script));
    for (auto& arg : args)
        spec.args.push_back(std::move(arg));
    const char* path = std::getenv("PATH");
    spec.environment.push_back({ "PATH", path ? path : "/usr/bin:/bin" });
    return spec;
}

// Folds a failure to start the transport and a failed handshake into one Result, so the
// StartFailures cases and the missing program case read errors the same way.
core::Task<Result<std::unique_ptr<Session>>> open_session(
    StdioServerSpec spec, SessionOptions options, std::chrono::milliseconds deadline)
{
    auto transport = co_await start_stdio_transport(std::move(spec));
    if (!transport)
        co_return fail(std::move(transport.error()));
    co_return co_await Session::start(std::move(*transport), std::move(options), deadline);
}

// Records a failed open with its text and returns null; callers then only ASSERT_TRUE on the
// pointer.
std::unique_ptr<Session> open_ok(StdioServerSpec spec, SessionOptions options = {})
{
    auto session = core::block_on(open_session(std::move(spec), std::move(options), kStartDeadline));
    EXPECT_TRUE(session) << session.error().text();
    return session ? std::move(*session) : nullptr;
}

// Behaviour words select what the scripted fixture does, for example "stray-answer" or
// "pages=a;b;c".
std::unique_ptr<Session> scripted(std::vector<std::string> behaviour, SessionOptions options = {})
{
    return open_ok(node_server(kScriptedServer, std::move(behaviour)), std::move(options));
}

// The JSON in the first text block of a tool result.
Json first_text_json(const Json& result)
{
    // The scripted fixture's tools reply with a JSON document as the text of their first block;
    // this parses it.
    return Json::parse(result.at("content").at(0).at("text").get<std::string>());
}

std::vector<std::string> tool_names(const std::vector<Json>& tools)
{
    std::vector<std::string> names;
    for (const auto& tool : tools)
        names.push_back(tool.at("name").get<std::string>());
    return names;
}

// Whether the process runs (a zombie runs nothing any more).
bool process_runs(int pid)
{
    // No stat at all is taken to mean the process is gone.
    auto stat = test::proc_stat(pid);
    return stat && stat->state != 'Z';
}

TEST(McpEverythingServer, ListsToolsAndCallsThem)
{
    auto session = open_ok(node_server(kEverythingServer, { "stdio" }));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->server().protocol_version, "2025-11-25");
    EXPECT_TRUE(session->server().capabilities.contains("tools"));

    auto tools = core::block_on(session->list_tools());
    ASSERT_TRUE(tools) << tools.error().text();
    auto names = tool_names(*tools);
    EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "get-tiny-image"), names.end());

    auto echoed = call(*session, "echo", Json { { "message", "hello there" } });
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(echoed->at("content").at(0).at("text"), "Echo: hello there");

    auto image = call(*session, "get-tiny-image", Json::object());
    ASSERT_TRUE(image) << image.error().text();
    bool has_png = false;
    for (const auto& block : image->at("content"))
        has_png = has_png || (block.value("type", "") == "image" && block.value("mimeType", "") == "image/png");
    EXPECT_TRUE(has_png) << image->dump();

    auto weather = call(*session, "get-structured-content", Json { { "location", "Chicago" } });
    ASSERT_TRUE(weather) << weather.error().text();
    ASSERT_TRUE(weather->contains("structuredContent")) << weather->dump();
    EXPECT_TRUE(weather->at("structuredContent").contains("temperature"));

    // Input the server's schema refuses: whether it answers an error or an isError result, the session goes on.
    auto refused = call(*session, "echo", Json::object());
    if (refused) {
        EXPECT_EQ(refused->value("isError", false), true) << refused->dump();
    } else {
        // A refusal sent as an error must not be classed as a transport failure, or the session
        // would have been ended.
        EXPECT_FALSE(is_transport_failure(refused.error())) << refused.error().text();
    }
    EXPECT_TRUE(session->is_open());
}

TEST(McpEverythingServer, LongOperationPastTheDeadlineLeavesTheSessionUsable)
{
    auto session = open_ok(node_server(kEverythingServer, { "stdio" }));
    ASSERT_TRUE(session);
    auto long_call
        = call(*session, "trigger-long-running-operation", Json { { "duration", 30 }, { "steps", 3 } }, 200ms);
    ASSERT_FALSE(long_call);
    EXPECT_EQ(long_call.error().kind(), ErrorKind::Timeout);
    // The timeout text names the method and the deadline exactly as the caller passed it.
    EXPECT_EQ(long_call.error().text(), "tools/call: no answer within 200ms");

    auto echoed = call(*session, "echo", Json { { "message", "still here" } });
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(echoed->at("content").at(0).at("text"), "Echo: still here");
}

TEST(McpSession, SendsItsOwnIdentityAndNoCapabilities)
{
    auto session = scripted({});
    ASSERT_TRUE(session);
    // The fixture's initialize_params tool echoes the params the client sent in its handshake.
    auto result = call(*session, "initialize_params", Json::object());
    ASSERT_TRUE(result) << result.error().text();
    auto params = first_text_json(*result);
    EXPECT_EQ(params.at("protocolVersion"), "2025-11-25");
    // The client declares an empty capabilities object, that is, no optional features.
    EXPECT_EQ(params.at("capabilities"), Json::object());
    EXPECT_EQ(params.at("clientInfo").at("name"), "zelvo-mcp");
    EXPECT_TRUE(params.at("clientInfo").at("version").is_string());
}

TEST(McpSession, AcceptsEveryOlderVersionItKnows)
{
    // Each version is offered by the fixture in its initialize answer; the session must accept it
    // and report it as given.
    for (const char* version : { "2025-06-18", "2025-03-26", "2024-11-05" }) {
        auto session = scripted({ std::string("version=") + version });
        ASSERT_TRUE(session) << version;
        EXPECT_EQ(session->server().protocol_version, version);
    }
}

TEST(McpSession, StartFailures)
{
    struct Case {
        const char* name;
        std::vector<std::string> behaviour;
        // Defaults to the usual start deadline; only the "no answer" case shortens it to 300 ms so
        // it does not wait long.
        std::chrono::milliseconds deadline { kStartDeadline };
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        { .name = "unknown version",
            .behaviour = { "version=1999-01-01" },
            .kind = ErrorKind::Message,
            .text = "the server speaks protocol version 1999-01-01, which this client does not support" },
        { .name = "garbage answer",
            .behaviour = { "garbage-initialize" },
            .kind = ErrorKind::Closed,
            .text = "the server sent a line that is not JSON" },
        { .name = "batch answer",
            .behaviour = { "batch-initialize" },
            .kind = ErrorKind::Closed,
            .text = "the server sent a batch, which this client does not accept" },
        { .name = "no answer",
            .behaviour = { "silent-initialize" },
            .deadline = 300ms,
            .kind = ErrorKind::Timeout,
            .text = "no answer to initialize within 300ms" },
    };
    for (const auto& c : cases) {
        auto session = core::block_on(open_session(node_server(kScriptedServer, c.behaviour), {}, c.deadline));
        ASSERT_FALSE(session) << c.name;
        EXPECT_EQ(session.error().kind(), c.kind) << c.name << ": " << session.error().text();
        // Only the start of the text is compared, since a failure text may add detail after the
        // expected sentence.
        EXPECT_EQ(session.error().text().substr(0, c.text.size()), c.text) << c.name;
    }
}

TEST(McpSession, AProgramThatCannotStartIsAnError)
{
    StdioServerSpec spec;
    spec.program = "/nonexistent/zelvo-mcp-server";
    auto session = core::block_on(open_session(std::move(spec), {}, kStartDeadline));
    ASSERT_FALSE(session);
    // A program that cannot be started reports the system's error text, here the one for a missing
    // file.
    EXPECT_NE(session.error().text().find("No such file or directory"), std::string::npos) << session.error().text();
}

TEST(McpSession, ListsEveryPageInOrder)
{
    auto session = scripted({ "pages=a,b;c;;d" });
    ASSERT_TRUE(session);
    auto tools = core::block_on(session->list_tools());
    ASSERT_TRUE(tools) << tools.error().text();
    // The expected result is every tool from every page in page order, with nothing lost at the
    // empty entry between c and d.
    EXPECT_EQ(tool_names(*tools), (std::vector<std::string> { "a", "b", "c", "d" }));
}

TEST(McpSession, ListingFailures)
{
    struct Case {
        std::vector<std::string> behaviour;
        // Left at its defaults except for the one bound each case sets, so each bound is met on
        // its own.
        ListLimits limits {};
        std::string text;
        bool cancels_a_request { false }; // the request that waited at the end is cancelled on the server's side
    };
    // For the byte bound, if each endless page carries one tool of about 1000 bytes, the third
    // page takes the total past 2500.
    const Case cases[] = {
        { .behaviour = { "pages=a;b;c", "repeat-cursor" },
            .text = "the server repeated the tools/list cursor \"page-1\"" },
        { .behaviour = { "pages=a;b;c", "fail-page=2" }, .text = "server error -32000: page 2 failed" },
        // A server that never stops paging meets each bound of the listing.
        { .behaviour = { "endless=1" },
            .limits = { .max_pages = 5 },
            .text = "the server's tool list goes on for more than 5 pages" },
        { .behaviour = { "endless=3" }, .limits = { .max_tools = 7 }, .text = "the server lists more than 7 tools" },
        { .behaviour = { "endless=1", "tool-bytes=1000" },
            .limits = { .max_bytes = 2500 },
            .text = "the server's tool definitions are larger than 2500 bytes" },
        { .behaviour = { "endless=1", "page-delay=120" },
            .limits = { .deadline = 300ms },
            .text = "the server did not finish listing its tools within 300ms",
            .cancels_a_request = true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto session = scripted(c.behaviour);
        ASSERT_TRUE(session);
        auto tools = core::block_on(session->list_tools(c.limits));
        ASSERT_FALSE(tools) << c.text;
        EXPECT_EQ(tools.error().text(), c.text);
        // A failed listing is a failed request only: the session must stay open.
        EXPECT_FALSE(is_transport_failure(tools.error()));
        EXPECT_TRUE(session->is_open());
        if (c.cancels_a_request) {
            // The fixture's "cancelled" tool reports the requests it was told to cancel; after the
            // deadline case it must hold the page request that was waiting.
            auto cancelled = call(*session, "cancelled", Json::object());
            ASSERT_TRUE(cancelled) << cancelled.error().text();
            EXPECT_FALSE(first_text_json(*cancelled).empty());
        }
    }
}

TEST(McpSession, ArgumentsGoOnlyWithAnObjectInput)
{
    auto session = scripted({});
    ASSERT_TRUE(session);
    struct Case {
        Json input;
        bool has_arguments;
    };
    const Case cases[] = {
        { .input = nullptr, .has_arguments = false },
        { .input = Json::array({ 1 }), .has_arguments = false },
        { .input = "text", .has_arguments = false },
        { .input = Json::object(), .has_arguments = true },
        { .input = Json { { "x", 1 } }, .has_arguments = true },
    };
    for (const auto& c : cases) {
        // Only object inputs may be sent as arguments; null, an array and a string must leave the
        // key out entirely.
        auto result = call(*session, "echo_params", c.input);
        ASSERT_TRUE(result) << result.error().text();
        auto params = first_text_json(*result);
        EXPECT_EQ(params.at("name"), "echo_params");
        EXPECT_EQ(params.contains("arguments"), c.has_arguments) << c.input.dump();
        if (c.has_arguments) {
            EXPECT_EQ(params.at("arguments"), c.input);
        }
    }
}

TEST(McpSession, AnErrorResultIsAResult)
{
    auto session = scripted({});
    ASSERT_TRUE(session);
    // A tool result flagged isError still arrives as a successful Result carrying the flag and its
    // text.
    auto result = call(*session, "fails", Json::object());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->at("isError"), true);
    EXPECT_EQ(result->at("content").at(0).at("text"), "it went wrong");

    // An unknown tool comes back as a JSON-RPC error with its code and message in the text, and it
    // does not end the session.
    auto unknown = call(*session, "no_such_tool", Json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "server error -32602: Unknown tool: no_such_tool");
    EXPECT_FALSE(is_transport_failure(unknown.error()));
}

TEST(McpSession, ATimedOutCallIsCancelledAndItsLateAnswerDropped)
{
    // With "stray-answer" the fixture answers the slow call after the client has given up, so the
    // late answer must be dropped without closing the session.
    auto session = scripted({ "stray-answer" });
    ASSERT_TRUE(session);
    auto slow = call(*session, "slow", Json::object(), 200ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(slow.error().text(), "tools/call: no answer within 200ms");

    // The cancellation went out before this call (one pipe, in order), so the server has seen it.
    auto cancelled = call(*session, "cancelled", Json::object());
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    auto ids = first_text_json(*cancelled);
    // Exactly one cancellation reached the server, naming the timed-out request by its integer id.
    ASSERT_EQ(ids.size(), 1u) << ids.dump();
    EXPECT_TRUE(ids.at(0).is_number_integer());
    EXPECT_TRUE(session->is_open());
}

// Calls waiting at once each keep their own deadline: a short one that comes after a long one, and another
// after the first short one has expired, end at their own, while the long one still waits.
TEST(McpSession, WaitingCallsEachKeepTheirOwnDeadline)
{
    auto session = scripted({});
    ASSERT_TRUE(session);
    // The oneshot carries the long call's result out of the spawned coroutine, so the test can
    // collect it after closing.
    auto [long_done, long_result] = core::make_oneshot<Result<Json>>();
    core::spawn([](Session& session, core::OneshotSender<Result<Json>> done) -> core::Task<void> {
        done.send(co_await session.call_tool("slow", Json::object(), 30s));
    }(*session, std::move(long_done)));
    // The long call is on its way once the server has it: the pipe keeps the order of requests.
    ASSERT_TRUE(call(*session, "echo_params", Json::object()));

    // Both short calls are sent while the 30 s call still waits; each must end at its own
    // deadline, 200 ms and then 300 ms, and each text names its own value.
    for (auto deadline : { 200ms, 300ms }) {
        auto slow = call(*session, "slow", Json::object(), deadline);
        ASSERT_FALSE(slow);
        EXPECT_EQ(slow.error().kind(), ErrorKind::Timeout);
        EXPECT_EQ(slow.error().text(), "tools/call: no answer within " + std::to_string(deadline.count()) + "ms");
    }
    auto cancelled = call(*session, "cancelled", Json::object());
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    // Only the two short calls were cancelled; the long one is still pending.
    EXPECT_EQ(first_text_json(*cancelled).size(), 2u) << cancelled->dump();

    // Closing must end the still-waiting long call with a Closed error instead of leaving it until
    // its 30 s deadline.
    session->close();
    auto ended = long_result.blocking_recv();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended) << "the long call ended before the session was closed";
    EXPECT_EQ(ended->error().kind(), ErrorKind::Closed) << ended->error().text();
}

TEST(McpSession, ServerFaultsDuringACallEndTheSession)
{
    struct Case {
        const char* tool;
        std::string text;
    };
    const Case cases[] = {
        { .tool = "die", .text = "the server closed the connection" },
        { .tool = "garbage", .text = "the server sent a line that is not JSON" },
    };
    // The fixture either exits during the call or answers with a line that is not JSON. Either way
    // the call fails as a transport failure, the session closes, and any later call fails the same
    // way.
    for (const auto& c : cases) {
        auto session = scripted({});
        ASSERT_TRUE(session);
        auto result = call(*session, c.tool, Json::object());
        ASSERT_FALSE(result) << c.tool;
        EXPECT_TRUE(is_transport_failure(result.error())) << result.error().text();
        EXPECT_EQ(result.error().text().substr(0, c.text.size()), c.text) << result.error().text();
        EXPECT_FALSE(session->is_open());
        auto again = call(*session, "echo_params", Json::object());
        ASSERT_FALSE(again);
        EXPECT_TRUE(is_transport_failure(again.error()));
    }
}

TEST(McpSession, ALineOverTheCapEndsTheSession)
{
    auto spec = node_server(kScriptedServer, {});
    // The echoed 2000-byte argument makes the fixture's answer line longer than this 1000-byte
    // cap, so reading it must end the session.
    spec.line_cap = 1000;
    auto session = open_ok(std::move(spec));
    ASSERT_TRUE(session);
    auto result = call(*session, "echo_params", Json { { "long", std::string(2000, 'x') } });
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_transport_failure(result.error()));
    EXPECT_NE(result.error().text().find("the server sent a line longer than 1000 bytes"), std::string::npos)
        << result.error().text();
}

TEST(McpSession, ServerRequestsArePingedRefusedOrHandled)
{
    {
        // Without handlers the session answers the server's ping with an empty result and refuses
        // sampling with -32601.
        auto session = scripted({});
        ASSERT_TRUE(session);
        auto result = call(*session, "ask_client", Json::object());
        ASSERT_TRUE(result) << result.error().text();
        auto answers = first_text_json(*result);
        EXPECT_EQ(answers.at("ping").at("result"), Json::object());
        EXPECT_EQ(answers.at("sampling").at("error").at("code"), -32601);
    }
    {
        SessionOptions options;
        // A registered handler's result is sent back as the answer to the server's request, with
        // the params it received.
        options.request_handlers["sampling/createMessage"] = [](Json params) -> core::Task<Result<Json>> {
            co_return Json { { "seen", params } };
        };
        auto session = scripted({}, std::move(options));
        ASSERT_TRUE(session);
        auto result = call(*session, "ask_client", Json::object());
        ASSERT_TRUE(result) << result.error().text();
        auto answers = first_text_json(*result);
        EXPECT_EQ(answers.at("sampling").at("result"), (Json { { "seen", { { "messages", Json::array() } } } }));
    }
}

TEST(McpSession, NotificationsReachTheCaller)
{
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> seen;
    SessionOptions options;
    // The callback may run on another thread than the test, so it records under a mutex that the
    // test takes before reading.
    options.on_notification = [&](const std::string& method, const Json& params) {
        std::lock_guard lock(mutex);
        seen.emplace_back(method, params);
    };
    auto session = scripted({}, std::move(options));
    ASSERT_TRUE(session);
    auto result = call(*session, "notify", Json::object());
    ASSERT_TRUE(result) << result.error().text();
    // The notification came on the same line stream before the answer.
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "notifications/message");
    EXPECT_EQ(seen[0].second.at("data"), "hello");
}

TEST(McpSession, StderrLinesReachTheCaller)
{
    // Shared with the stderr callback, which keeps its own copy of the pointer, so the collector
    // lives as long as either side needs it.
    auto lines = std::make_shared<StderrLines>();
    auto spec = node_server(kScriptedServer, { "stderr" });
    spec.on_stderr_line = [lines](std::string line) { lines->add(std::move(line)); };
    auto session = open_ok(std::move(spec));
    ASSERT_TRUE(session);
    // "b" has no line end: it arrives as a line when the stream ends, with the session.
    session.reset();
    EXPECT_EQ(lines->wait_for(3), (std::vector<std::string> { "a", "", "b" }));
}

TEST(McpSession, ClosingKillsTheServersProcessGroup)
{
    auto lines = std::make_shared<StderrLines>();
    auto spec = node_server(kScriptedServer, { "pids" });
    spec.on_stderr_line = [lines](std::string line) { lines->add(std::move(line)); };
    auto session = open_ok(std::move(spec));
    ASSERT_TRUE(session);
    // The fixture's first stderr line reads "pids", then its own pid, then the pid of a grandchild
    // it started.
    std::istringstream fields(lines->wait_for(1).at(0));
    std::string word;
    int server = 0;
    int grandchild = 0;
    fields >> word >> server >> grandchild;
    ASSERT_EQ(word, "pids");
    ASSERT_TRUE(process_runs(server));
    ASSERT_TRUE(process_runs(grandchild));

    // Closing must kill the whole process group, the grandchild included, and make later calls
    // fail with the closed-session text.
    session->close();
    EXPECT_FALSE(session->is_open());
    auto after = call(*session, "echo_params", Json::object());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "the session is closed");
    // SIGKILL is delivered asynchronously; the test's own timeout bounds the wait.
    while (process_runs(server) || process_runs(grandchild))
        std::this_thread::sleep_for(10ms);
}

} // namespace
} // namespace zelvo::mcp
