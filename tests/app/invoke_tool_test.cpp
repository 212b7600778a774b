// "invoke_tool" through the real dispatcher and tool road: a scheduled run's call against a test coordinator (who may
// make it, which connector the coordinator is asked about, and what its permit grants), and the bytes of the reply.

#include "account/active_account.h"
#include "app/dispatch.h"
#include "app/log_targets.h"
#include "schedules/coordinator.h"
#include "support/log_capture.h"
#include "support/schedules/test_coordinator.h"
#include "support/shell/live_app.h"
#include "tools/connectors/echo/echo_connector.h"
#include "tools/registry/tool_registry.h"
#include "tools/result_store/tool_result_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvo::app {
namespace {

using core::Json;
using schedules::AuthorizeToolCall;
using schedules::CoordinatorRequest;
using schedules::CoordinatorResponse;
using test::CoordinatorAnswer;

// Builds a coordinator answer that permits the call for "echo", with auto-approve and read-only
// access set as given; the read-only flag defaults to off.
CoordinatorAnswer permit(bool auto_approve, bool read_only = false)
{
    return Result<CoordinatorResponse>(schedules::Permitted { { { "echo" }, auto_approve, read_only } });
}

// Builds invoke_tool arguments for a scheduled call; connection "c-1" and run "run-7" are the
// values each expected AuthorizeToolCall request is compared against.
Json scheduled(std::string connector, std::string tool, Json input)
{
    return Json { { "connectorId", std::move(connector) }, { "toolName", std::move(tool) },
        { "input", std::move(input) }, { "scheduleContext", { { "connectionId", "c-1" }, { "runId", "run-7" } } } };
}

// Each case checks what the caller may do, what the coordinator answers, and which connector the
// coordinator was asked about, if any.
TEST(InvokeTool, AScheduledCallIsAdmittedOnlyWithTheCoordinatorsPermit)
{
    // By default a case comes from the local caller and gets an auto-approving permit, and it
    // expects a failure.
    struct Case {
        const char* name;
        Json args;
        shell::CallerIdentity caller = test::local_caller();
        CoordinatorAnswer answer = permit(true);
        bool ok = false;
        std::string reply;
        // Left empty, the coordinator must receive no request at all: the call was refused before
        // reaching it.
        std::optional<std::string> asked_for = std::nullopt; // the connector the coordinator was asked about
    };
    // The overlay case fails before the coordinator is consulted. The two tool_results cases fail
    // on their input before authorisation, so none of the three sets asked_for.
    const Case cases[] = {
        { .name = "auto-approve runs an ask tool unasked",
            .args = scheduled("echo", "ask", Json { { "message", "hi" } }),
            .ok = true,
            .reply = R"({"echo":{"message":"hi"}})",
            .asked_for = "echo" },
        { .name = "read-only access allows a tool declared read-only",
            .args = scheduled("echo", "auto", Json::object()),
            .answer = permit(false, true),
            .ok = true,
            .reply = R"({"echo":{}})",
            .asked_for = "echo" },
        { .name = "without auto-approve nobody can answer the prompt (no gate here)",
            .args = scheduled("echo", "ask", Json::object()),
            .answer = permit(false),
            .reply = "tool call not approved",
            .asked_for = "echo" },
        { .name = "the settings overlay",
            .args = scheduled("echo", "auto", Json::object()),
            .caller = test::local_caller("settings-overlay", "zelvo-window"),
            .reply = "schedule execution requires the main webview" },
        { .name = "a refusal",
            .args = scheduled("echo", "auto", Json::object()),
            .answer = Result<CoordinatorResponse>(fail("connector is not attached to this scheduled task")),
            .reply = "connector is not attached to this scheduled task",
            .asked_for = "echo" },
        { .name = "another reply kind",
            .args = scheduled("echo", "auto", Json::object()),
            .answer = Result<CoordinatorResponse>(schedules::Registered {}),
            .reply = "unexpected scheduler response",
            .asked_for = "echo" },
        { .name = "a stored-result read of an unknown result, before the coordinator",
            .args = scheduled("tool_results", "read", Json { { "result_id", "nope" } }),
            .reply = "invalid input: Saved tool result expired or is unavailable. Use a narrower read-only source "
                     "query; do not repeat a write operation." },
        { .name = "a stored-result read without a result id",
            .args = scheduled("tool_results", "read", Json::object()),
            .reply = "invalid input: result_id is required" },
    };
    // Every case builds its own registry, coordinator and application, so neither recorded
    // requests nor stored results carry over from the previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = std::make_shared<tools::ToolRegistry>();
        // A result store session is opened before the call, as the tool_results cases rely on the
        // store.
        registry->result_store()->start_store_session(true);
        registry->register_connector(std::make_shared<tools::connectors::echo::EchoConnector>());
        // The coordinator returns the case's answer for any request. Capturing `c` by reference
        // holds because the coordinator is destroyed within the same iteration.
        test::TestCoordinator coordinator([&](const CoordinatorRequest&) { return c.answer; });
        // The dispatcher finds the active account, the coordinator and the registry among the
        // application's managed states.
        test::LiveApp live({ .invoke_handler = handle_invoke,
            .states = { std::make_shared<account::ActiveAccount>(), coordinator.handle(), registry } });

        // The call is made as the case's caller. `handled` confirms the dispatcher routed
        // "invoke_tool" to a handler at all, before the reply itself is judged.
        auto outcome = live.call_json("invoke_tool", c.args, c.caller);
        ASSERT_TRUE(outcome.handled);
        // On failure the payload holds the error text, so the same comparison covers both
        // outcomes.
        EXPECT_EQ(outcome.reply.ok, c.ok) << outcome.reply.payload;
        EXPECT_EQ(outcome.reply.payload, c.reply);
        // At most one AuthorizeToolCall is expected, carrying the schedule context from
        // `scheduled` and the connector named in the case.
        std::vector<CoordinatorRequest> expected;
        if (c.asked_for)
            expected.push_back(AuthorizeToolCall { { "c-1", "run-7" }, *c.asked_for });
        EXPECT_EQ(coordinator.requests(), expected);
    }
}

// A scheduled read of a stored result is authorised for the connector that produced it, not for "tool_results".
TEST(InvokeTool, AScheduledStoredResultReadIsAuthorisedForItsConnector)
{
    // This test builds its own registry so it can place a stored result in the store before the
    // call.
    auto registry = std::make_shared<tools::ToolRegistry>();
    auto& store = *registry->result_store();
    store.start_store_session(true);
    // The pending file is registered for "mcp-box" in the current session, which makes that
    // connector the result's producer; the returned receipt carries the result_id.
    auto receipt = store.with_session(store.session_number(),
        [](tools::StoreHold& hold) { return hold.register_pending_file("mcp-box", Json::object()); });
    // Without a receipt there is no result_id to read, so the test stops here.
    ASSERT_TRUE(receipt);
    // The coordinator grants neither auto-approve nor read-only access. Even so, the expected
    // reply comes from the store's read, so this permit is not what fails the call.
    test::TestCoordinator coordinator([](const CoordinatorRequest&) { return permit(false); });
    test::LiveApp live({ .invoke_handler = handle_invoke,
        .states = { std::make_shared<account::ActiveAccount>(), coordinator.handle(), registry } });

    auto outcome = live.call_json(
        "invoke_tool", scheduled("tool_results", "read", Json { { "result_id", (*receipt)["result_id"] } }));
    // The receipt is still pending: the read itself fails, after the coordinator was asked about its connector.
    EXPECT_EQ(outcome.reply.payload, "invalid input: File conversion has not completed.");
    // Exactly one request is expected, and it names "mcp-box", not "tool_results".
    EXPECT_EQ(coordinator.requests(),
        (std::vector<CoordinatorRequest> { AuthorizeToolCall { { "c-1", "run-7" }, "mcp-box" } }));
}

// The success reply is the result's compact JSON text, byte for byte what the JSON writer makes of the value the
// road returns (members in key order): with a result store session the text the store wrote when it measured the
// result, without one the value written after the call; the file transport's wrapper; and a result that cannot be
// written, which fails as the responder's own writing fails.
TEST(InvokeTool, TheReplyIsTheResultsCompactJsonText)
{
    // By default a case has a store session, uses no file transport and expects success.
    struct Case {
        const char* name;
        Json input;
        bool store_session = true;
        bool file_transport = false;
        bool ok = true;
        std::string reply;
    };
    // The keys are out of order at both levels, with a float written as 2.0 and the largest
    // unsigned 64-bit integer. The expected replies show that keys come out sorted while both
    // numbers keep their written form.
    const Json unsorted = Json::parse(R"({"b":2.0,"a":{"d":[true,null,-3,18446744073709551615],"c":"x"}})");
    const std::string odd_text = "caf\xC3\xA9 \"q\" \\ \n\t\x01 </script>";
    const Case cases[] = {
        { .name = "members in key order, numbers as written",
            .input = unsorted,
            .reply = R"({"echo":{"a":{"c":"x","d":[true,null,-3,18446744073709551615]},"b":2.0}})" },
        { .name = "escapes and non-ASCII text",
            .input = Json { { "text", odd_text } },
            .reply = "{\"echo\":{\"text\":\"caf\xC3\xA9 \\\"q\\\" \\\\ \\n\\t\\u0001 </script>\"}}" },
        { .name = "no store session: the value written by the command",
            .input = unsorted,
            .store_session = false,
            .reply = R"({"echo":{"a":{"c":"x","d":[true,null,-3,18446744073709551615]},"b":2.0}})" },
        { .name = "the file transport's wrapper",
            .input = Json { { "z", 1 }, { "y", "two" } },
            .file_transport = true,
            .reply = R"({"value":{"echo":{"y":"two","z":1}},"file_transport":true})" },
        { .name = "no store session: a text that is not UTF-8",
            .input = Json { { "text", std::string("\xFF") } },
            .store_session = false,
            .ok = false,
            .reply = "the reply could not be written as JSON: [json.exception.type_error.316] invalid UTF-8 byte at "
                     "index 0: 0xFF" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = std::make_shared<tools::ToolRegistry>();
        // Without a session, the reply is the value written after the call rather than text the
        // store wrote.
        if (c.store_session)
            registry->result_store()->start_store_session(true);
        registry->register_connector(std::make_shared<tools::connectors::echo::EchoConnector>());
        test::LiveApp live(
            { .invoke_handler = handle_invoke, .states = { std::make_shared<account::ActiveAccount>(), registry } });

        // These arguments carry no schedule context, so no coordinator is managed in this test.
        Json args { { "connectorId", "echo" }, { "toolName", "auto" }, { "input", c.input } };
        // With fileTransport set, the reply wraps the result as {"value":…,"file_transport":true}.
        if (c.file_transport)
            args["fileTransport"] = true;
        // The call is made with the default caller.
        auto outcome = live.call_json("invoke_tool", args);
        ASSERT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.reply.ok, c.ok) << outcome.reply.payload;
        EXPECT_EQ(outcome.reply.payload, c.reply);
    }
}

// A call's own log lines, in order: its start, then its failure; a scheduled call's as any other's. (That the start
// is written before the call ends: ToolRoad.TheCallsLineIsWrittenBeforeTheCallEnds.)
TEST(InvokeTool, ACallWritesItsLogLinesInOrder)
{
    struct Case {
        const char* name;
        Json args;
        std::vector<test::CapturedRecord> lines;
    };
    // Both helpers build a record on the tool-commands target that differs only in level. Info
    // marks a call's start; warn marks its failure.
    const auto info = [](std::string message) {
        return test::CapturedRecord { log::Level::Info, std::string(kToolCommandsLogTarget), std::move(message) };
    };
    const auto warn = [](std::string message) {
        return test::CapturedRecord { log::Level::Warn, std::string(kToolCommandsLogTarget), std::move(message) };
    };
    // An unknown tool and an unknown connector both log the start line before the warning. The
    // scheduled case logs exactly as an unscheduled success does.
    const Case cases[] = {
        { .name = "a success",
            .args = Json { { "connectorId", "echo" }, { "toolName", "auto" }, { "input", { { "message", "hi" } } } },
            .lines = { info("invoke_tool connector=echo tool=auto") } },
        { .name = "a failure",
            .args = Json { { "connectorId", "echo" }, { "toolName", "nope" }, { "input", Json::object() } },
            .lines
            = { info("invoke_tool connector=echo tool=nope"), warn("invoke_tool echo.nope failed: unknown tool") } },
        { .name = "an unknown connector",
            .args = Json { { "connectorId", "gone" }, { "toolName", "auto" }, { "input", Json::object() } },
            .lines = { info("invoke_tool connector=gone tool=auto"),
                warn("invoke_tool gone.auto failed: unknown connector") } },
        { .name = "a scheduled call",
            .args = scheduled("echo", "auto", Json::object()),
            .lines = { info("invoke_tool connector=echo tool=auto") } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = std::make_shared<tools::ToolRegistry>();
        registry->result_store()->start_store_session(true);
        registry->register_connector(std::make_shared<tools::connectors::echo::EchoConnector>());
        // Auto-approval lets the scheduled case go through, so it logs no failure line.
        test::TestCoordinator coordinator([](const CoordinatorRequest&) { return permit(true); });
        test::LiveApp live({ .invoke_handler = handle_invoke,
            .states = { std::make_shared<account::ActiveAccount>(), coordinator.handle(), registry } });
        // The capture begins just before the call, and only records on the tool-commands target
        // are compared.
        test::LogCapture log;

        auto outcome = live.call_json("invoke_tool", c.args);
        ASSERT_TRUE(outcome.handled);
        // Log lines may still be arriving after the reply, so the test waits for the last expected
        // line before comparing the full list in order.
        ASSERT_TRUE(log.wait_for([&](const test::CapturedRecord& record) { return record == c.lines.back(); }));
        EXPECT_EQ(log.records_of(kToolCommandsLogTarget), c.lines);
    }
}

} // namespace
} // namespace zelvo::app
