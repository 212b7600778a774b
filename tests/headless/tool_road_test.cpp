// The tool road through zelvo-headless's own start-up: "invoke_tool" on the test connector, the approval prompt
// answered by a page listening to "tool:approval_request", the user's "always" kept across a restart, the
// approval time-out, and who may call.

#include "core/json.h"
#include "support/program/headless_program.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

using core::Json;
using test::Home;
using test::Program;

constexpr const char* kRoadHostedApp = "https://zelvo.korvan.com/chat";

Json invoke_echo(const std::string& tool, Json input)
{
    return Json { { "cmd", "invoke_tool" },
        { "args", { { "connectorId", "echo" }, { "toolName", tool }, { "input", std::move(input) } } } };
}

// Starts the program in test mode with a main page listening to the approval prompts.
struct Listening {
    explicit Listening(const Home& home, test::ProgramEnv env = {})
        : program(home, /*test_mode=*/true, {}, std::move(env))
    {
        program.start_up();
        for (const char* event : { "tool:approval_request", "tool:approval_resolved" }) {
            auto listened = program.call({ { "cmd", "core.event.listen" }, { "args", { { "event", event } } } });
            EXPECT_TRUE(listened.contains("ok")) << listened.dump();
        }
    }

    Program program;
};

Json approval_answer(const std::string& request_id, bool approved, bool always = false)
{
    return Json { { "cmd", "respond_tool_approval" },
        { "args", { { "requestId", request_id }, { "approved", approved }, { "always", always } } } };
}

TEST(ToolRoad, EchoRunsThroughTheProductsStartUp)
{
    Home home;
    Program program(home, /*test_mode=*/true);
    program.start_up();
    struct Case {
        const char* name;
        Json message;
        Json reply;
    };
    Json from_app = invoke_echo("auto", Json { { "message", "hi" } });
    from_app["url"] = kRoadHostedApp;
    Json look_alike = invoke_echo("auto", Json::object());
    look_alike["url"] = "https://zelvo.korvan.com.example.net/chat";
    const Case cases[] = {
        { .name = "auto from a local page",
            .message = invoke_echo("auto", Json { { "message", "hi" } }),
            .reply = Json { { "ok", { { "echo", { { "message", "hi" } } } } } } },
        { .name = "auto with null input",
            .message = invoke_echo("auto", nullptr),
            .reply = Json { { "ok", { { "echo", nullptr } } } } },
        { .name = "auto from the hosted app",
            .message = from_app,
            .reply = Json { { "ok", { { "echo", { { "message", "hi" } } } } } } },
        { .name = "a look-alike origin",
            .message = look_alike,
            .reply = Json { { "error", "command invoke_tool is not allowed for this page" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = program.call(c.message);
        reply.erase("id");
        EXPECT_EQ(reply, c.reply);
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    // The input of an echo call may be logged only below the kept level: nothing of it reaches the log.
    EXPECT_NE(program.child.stderr_text().find("invoke_tool connector=echo tool=auto"), std::string::npos);
    EXPECT_EQ(program.child.stderr_text().find("\"hi\""), std::string::npos);
}

// Every tool error the road answers is bounded, the refusals before any connector runs included: a name of
// 11,000 three-byte characters comes back as at most 32,000 bytes, cut on character boundaries with the marker.
TEST(ToolRoad, LongErrorTextsAreBoundedWhicheverStepRefuses)
{
    std::string euros;
    for (int n = 0; n < 11'000; ++n)
        euros += "\u20AC";
    const std::string marker
        = "\n[Tool error truncated; middle omitted. Do not repeat a write operation to recover its output.]\n";
    Home home;
    Program program(home, /*test_mode=*/true);
    program.start_up();
    struct Case {
        const char* name;
        std::string connector;
        std::string tool;
        std::string prefix;
    };
    const Case cases[] = {
        { .name = "unknown tool", .connector = "echo", .tool = euros, .prefix = "unknown tool: " },
        { .name = "unknown tool of the stored results",
            .connector = "tool_results",
            .tool = euros,
            .prefix = "unknown tool: " },
        { .name = "unknown connector", .connector = euros, .tool = "auto", .prefix = "unknown connector: " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json message = invoke_echo(c.tool, Json::object());
        message["args"]["connectorId"] = c.connector;
        auto reply = program.call(message);
        ASSERT_TRUE(reply.contains("error")) << reply.dump().substr(0, 200);
        const auto error = reply["error"].get<std::string>();
        EXPECT_LE(error.size(), 32'000u);
        const auto cut = error.find(marker);
        ASSERT_NE(cut, std::string::npos);
        const std::string head = error.substr(0, cut);
        const std::string tail = error.substr(cut + marker.size());
        EXPECT_TRUE(head.starts_with(c.prefix + "\u20AC")) << head.substr(0, 40);
        EXPECT_EQ((head.size() - c.prefix.size()) % 3, 0u);
        EXPECT_EQ(tail.size() % 3, 0u);
        EXPECT_TRUE(tail.ends_with("\u20AC"));
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

TEST(ToolRoad, NoEchoOutsideTestMode)
{
    Home home;
    Program program(home);
    program.start_up();
    auto reply = program.call(invoke_echo("auto", Json::object()));
    EXPECT_EQ(reply.value("error", ""), "unknown connector: echo") << reply.dump();
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

TEST(ToolRoad, APageAnswersTheApprovalPrompt)
{
    Home home;
    {
        Listening page(home);

        // Once: the prompt shows the invisible character and the call's conversation, and the call runs after the
        // answer.
        Json once = invoke_echo("ask", Json { { "message", "a\u200Bb" } });
        once["args"]["conversationId"] = "conversation-1";
        int id = page.program.send(once);
        auto request = page.program.next_event("tool:approval_request")["payload"];
        EXPECT_EQ(request["conversation_id"], "conversation-1");
        EXPECT_EQ(request["connector_id"], "echo");
        EXPECT_EQ(request["tool_name"], "ask");
        EXPECT_EQ(request["input"], (Json { { "message", "a[U+200B]b" } }));
        page.program.send(approval_answer(request["request_id"], true));
        EXPECT_EQ(page.program.reply_to(id),
            (Json { { "id", id }, { "ok", { { "echo", { { "message", "a\u200Bb" } } } } } }));

        // Deny: the tool does not run. A conversation id that names no conversation scope still reaches the prompt
        // as the page gave it.
        Json denied = invoke_echo("ask", Json::object());
        denied["args"]["conversationId"] = "not a conversation id";
        id = page.program.send(denied);
        request = page.program.next_event("tool:approval_request")["payload"];
        EXPECT_EQ(request["conversation_id"], "not a conversation id");
        page.program.send(approval_answer(request["request_id"], false));
        EXPECT_EQ(page.program.reply_to(id), (Json { { "id", id }, { "error", "tool call not approved" } }));

        // Always: this call runs, and the next one without a prompt.
        id = page.program.send(invoke_echo("ask", Json::object()));
        request = page.program.next_event("tool:approval_request")["payload"];
        page.program.send(approval_answer(request["request_id"], true, true));
        EXPECT_TRUE(page.program.reply_to(id).contains("ok"));
        id = page.program.send(invoke_echo("ask", Json { { "message", "again" } }));
        auto reply = page.program.next([&](const Json& line) {
            return (line.contains("id") && line["id"] == id) || line.value("event", "") == "tool:approval_request";
        });
        EXPECT_EQ(reply, (Json { { "id", id }, { "ok", { { "echo", { { "message", "again" } } } } } }));

        // A tool the connector does not have fails at once: nobody is asked to approve a call that can only fail.
        id = page.program.send(invoke_echo("other", Json::object()));
        reply = page.program.next([&](const Json& line) {
            return (line.contains("id") && line["id"] == id) || line.value("event", "") == "tool:approval_request";
        });
        EXPECT_EQ(reply, (Json { { "id", id }, { "error", "unknown tool: other" } }));

        // An answer for a request nobody waits for is ignored.
        auto late = page.program.call(approval_answer("no-such-request", true));
        EXPECT_EQ(late["ok"], nullptr) << late.dump();
        page.program.child.close_input();
        EXPECT_EQ(page.program.child.wait(), 0);
    }
    {
        // The user's "always" is kept in the connector state across a restart.
        Listening page(home);
        int id = page.program.send(invoke_echo("ask", Json { { "message", "restarted" } }));
        auto reply = page.program.next([&](const Json& line) {
            return (line.contains("id") && line["id"] == id) || line.value("event", "") == "tool:approval_request";
        });
        EXPECT_EQ(reply, (Json { { "id", id }, { "ok", { { "echo", { { "message", "restarted" } } } } } }));
        page.program.child.close_input();
        EXPECT_EQ(page.program.child.wait(), 0);
    }
}

TEST(ToolRoad, AnUnansweredPromptTimesOutDenied)
{
    Home home;
    Listening page(home, { { "ZELVO_APPROVAL_TIMEOUT_MS", "50" } });
    int id = page.program.send(invoke_echo("ask", Json::object()));
    auto request = page.program.next_event("tool:approval_request")["payload"];
    auto resolved = page.program.next_event("tool:approval_resolved")["payload"];
    EXPECT_EQ(resolved["request_id"], request["request_id"]);
    EXPECT_EQ(resolved["approved"], false);
    EXPECT_EQ(page.program.reply_to(id), (Json { { "id", id }, { "error", "tool call not approved" } }));
    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0);
}

// The line that names a call is written before the call is handed to the dispatch, so a call that waits (here for
// the user's approval) or a program that dies during it has already left it in the log; the failure line follows
// once the call has ended.
TEST(ToolRoad, TheCallsLineIsWrittenBeforeTheCallEnds)
{
    const std::string started = "invoke_tool connector=echo tool=ask";
    const std::string failed = "invoke_tool echo.ask failed: not approved";
    Home home;
    Listening page(home);
    int id = page.program.send(invoke_echo("ask", Json::object()));
    auto request = page.program.next_event("tool:approval_request")["payload"];
    const std::string waiting = page.program.child.stderr_text();
    EXPECT_NE(waiting.find(started), std::string::npos) << waiting;
    EXPECT_EQ(waiting.find(failed), std::string::npos) << waiting;

    page.program.send(approval_answer(request["request_id"], false));
    EXPECT_EQ(page.program.reply_to(id), (Json { { "id", id }, { "error", "tool call not approved" } }));
    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0);
    const std::string ended = page.program.child.stderr_text();
    ASSERT_NE(ended.find(failed), std::string::npos) << ended;
    EXPECT_LT(ended.find(started), ended.find(failed)) << ended;
}

// Many prompts at once, answered in random order with random answers: one reply per call, and exactly the
// approved calls ran.
// Writes lines to the program from a thread of its own, so that the test keeps reading the program's output
// while thousands of lines go in (zelvo-headless reads its input on the thread that writes its output).
class LineWriter {
public:
    explicit LineWriter(test::ChildProcess& child)
        : m_thread([this, &child] {
            std::unique_lock lock(m_mutex);
            for (;;) {
                m_ready.wait(lock, [&] { return m_done || !m_lines.empty(); });
                if (m_lines.empty())
                    return;
                auto line = std::move(m_lines.front());
                m_lines.pop_front();
                lock.unlock();
                child.write_line(line);
                lock.lock();
            }
        })
    {
    }
    ~LineWriter()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_ready.notify_one();
        m_thread.join();
    }
    void write(std::string line)
    {
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::move(line));
        }
        m_ready.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_lines;
    bool m_done { false };
    std::thread m_thread;
};

TEST(ToolRoad, AThousandConcurrentPromptsEachGetTheirAnswer)
{
    constexpr int kCalls = 1'000;
    Home home;
    Listening page(home);
    std::optional<LineWriter> writer;
    writer.emplace(page.program.child);
    auto send = [&](Json message) {
        message["id"] = ++page.program.next_id;
        writer->write(message.dump());
        return page.program.next_id;
    };
    std::map<std::string, int> call_of_message;
    for (int n = 0; n < kCalls; ++n) {
        std::string message = "m" + std::to_string(n);
        call_of_message[message] = send(invoke_echo("ask", Json { { "message", message } }));
    }
    std::mt19937 random(20261213);
    std::set<int> approved;
    std::map<int, Json> replies;
    int prompts = 0;
    while (prompts < kCalls || static_cast<int>(replies.size()) < kCalls) {
        auto line = page.program.next([](const Json&) { return true; });
        if (line.is_null())
            break;
        if (line.value("event", "") == "tool:approval_request") {
            ++prompts;
            const auto& payload = line["payload"];
            int id = call_of_message.at(payload["input"]["message"].get<std::string>());
            bool yes = random() % 2 == 0;
            if (yes)
                approved.insert(id);
            send(approval_answer(payload["request_id"], yes));
        } else if (line.contains("id") && line["id"].is_number() && line["id"].get<int>() <= kCalls + 2) {
            int id = line["id"].get<int>();
            EXPECT_TRUE(replies.emplace(id, line).second) << "second reply to " << id;
        }
    }
    ASSERT_EQ(prompts, kCalls);
    ASSERT_EQ(static_cast<int>(replies.size()), kCalls);
    for (const auto& [message, id] : call_of_message) {
        const Json& reply = replies[id];
        if (approved.contains(id))
            EXPECT_EQ(reply["ok"], (Json { { "echo", { { "message", message } } } })) << reply.dump();
        else
            EXPECT_EQ(reply.value("error", ""), "tool call not approved") << reply.dump();
    }
    writer.reset();
    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0);
}

} // namespace
} // namespace zelvo
