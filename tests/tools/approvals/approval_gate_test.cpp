// The approval gate: the prompt's marking of invisible characters, the time-out setting, and requests announced
// through a live application and ended by an answer, a time-out, a drain or their caller giving up, on a fake
// clock.

#include "app_config/event_names.h"
#include "core/clock.h"
#include "core/clock_sleep.h"
#include "core/runtime.h"
#include "support/log_capture.h"
#include "support/shell/live_app.h"
#include "tools/approvals/approval_gate.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools::approvals {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Log target that the gate's records carry; every log assertion below filters captured records by
// it, so other targets' output never makes a case fail.
constexpr std::string_view kTarget = "zelvo_lib::tools::approvals";

// ---- marking ----

TEST(MarkInvisibleChars, ShowsEveryInvisibleCharacterAsItsCodePoint)
{
    // One marking case: a label for the failure message, the raw text, and the text as the prompt
    // must show it.
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // Marked characters become "[U+hex]" in upper case, padded to at least four digits. An emoji
    // selector stays after a letter or after a marked non-selector. It is marked at the start,
    // after a selector that stayed, or after a marked selector. U+FE00 is marked even after a
    // letter. A joiner between two emoji stays.
    const Case cases[] = {
        { .name = "zero width space", .text = "a\u200Bb", .shown = "a[U+200B]b" },
        { .name = "soft hyphen, four digits at least", .text = "\u00AD", .shown = "[U+00AD]" },
        { .name = "tag character, five digits", .text = "x\U000E0041", .shown = "x[U+E0041]" },
        { .name = "bidirectional override", .text = "\u202Eabc\u202C", .shown = "[U+202E]abc[U+202C]" },
        { .name = "emoji selector after a letter stays", .text = "A\uFE0F", .shown = "A\uFE0F" },
        { .name = "selector opening the string", .text = "\uFE0Fx", .shown = "[U+FE0F]x" },
        { .name = "selector after a selector", .text = "A\uFE0F\uFE0E", .shown = "A\uFE0F[U+FE0E]" },
        { .name = "selector after a marked selector", .text = "A\uFE00\uFE0F", .shown = "A[U+FE00][U+FE0F]" },
        { .name = "selector after a marked non-selector", .text = "A\u200B\uFE0F", .shown = "A[U+200B]\uFE0F" },
        { .name = "joiner between emoji stays",
            .text = "\U0001F468\u200D\U0001F4BB",
            .shown = "\U0001F468\u200D\U0001F4BB" },
        { .name = "plain text", .text = "hello, world", .shown = "hello, world" },
    };
    // The label is streamed into the expectation so a failure names the case instead of only the
    // index-free loop.
    for (const auto& c : cases)
        EXPECT_EQ(mark_invisible_chars(Json(c.text)), Json(c.shown)) << c.name;
}

// Marking walks the whole value: object keys and nested strings are rewritten, while numbers,
// booleans and null pass through untouched.
TEST(MarkInvisibleChars, MarksKeysAndNestedStringsAndLeavesTheRest)
{
    // Keys are written out of order here (z, k, n) so the dump comparison below shows the marked
    // object comes out sorted.
    auto input = Json::parse(R"({"z": [1, true, null, {"k": "a\u200bb"}], "k\u2060": "v", "n": 2.5})");
    auto expected = Json::parse(R"({"k[U+2060]": "v", "n": 2.5, "z": [1, true, null, {"k": "a[U+200B]b"}]})");
    auto marked = mark_invisible_chars(input);
    EXPECT_EQ(marked, expected);
    // Generic values keep their members in byte order of their keys.
    EXPECT_EQ(marked.dump(), expected.dump());
}

// ---- the time-out setting ----

TEST(ApprovalTimeout, TestModeSettingIsParsedStrictly)
{
    // One time-out case: the setting as read (nullopt when unset), the duration it must yield and
    // the exact log records it must leave.
    struct Case {
        std::optional<std::string> value;
        std::chrono::milliseconds timeout;
        std::vector<test::CapturedRecord> logs;
    };
    // Any rejected value falls back to 120s and logs one warning that quotes the raw value,
    // whitespace included.
    const auto warning = [](std::string value) {
        return test::CapturedRecord { log::Level::Warn, std::string(kTarget),
            "ignoring invalid ZELVO_APPROVAL_TIMEOUT_MS=" + value + ", using 120s" };
    };
    // Accepted values log once, in a short form: 250 gives "250ms", 1500 gives "1.5s", 60000 gives
    // "60s" and 1001 gives "1.001s".
    const auto info = [](std::string shown) {
        return test::CapturedRecord { log::Level::Info, std::string(kTarget), "approval timeout set to " + shown };
    };
    // Rejected: zero, negatives, non-digits, empty, a unit suffix, an inner space and an oversized
    // number. Accepted: surrounding whitespace and a leading plus. An unset value falls back
    // silently, with no warning.
    const Case cases[] = {
        { .value = std::nullopt, .timeout = 120s, .logs = {} },
        { .value = "0", .timeout = 120s, .logs = { warning("0") } },
        { .value = "-5", .timeout = 120s, .logs = { warning("-5") } },
        { .value = "abc", .timeout = 120s, .logs = { warning("abc") } },
        { .value = "", .timeout = 120s, .logs = { warning("") } },
        { .value = "12ms", .timeout = 120s, .logs = { warning("12ms") } },
        { .value = "1 2", .timeout = 120s, .logs = { warning("1 2") } },
        { .value = "18446744073709551616", .timeout = 120s, .logs = { warning("18446744073709551616") } },
        { .value = " 250 ", .timeout = 250ms, .logs = { info("250ms") } },
        { .value = "\t1500\n", .timeout = 1500ms, .logs = { info("1.5s") } },
        { .value = "+50", .timeout = 50ms, .logs = { info("50ms") } },
        { .value = "60000", .timeout = 60s, .logs = { info("60s") } },
        { .value = "1001", .timeout = 1001ms, .logs = { info("1.001s") } },
    };
    // Each case opens its own capture, so records from one case cannot leak into the next case's
    // comparison.
    for (const auto& c : cases) {
        test::LogCapture log;
        // The view points into the case's own string, which outlives the call below.
        std::optional<std::string_view> value;
        if (c.value)
            value = *c.value;
        // An unset value is labelled "(not set)" so its failure message is not empty.
        EXPECT_EQ(approval_timeout_from(value), c.timeout) << c.value.value_or("(not set)");
        EXPECT_EQ(log.records_of(kTarget), c.logs) << c.value.value_or("(not set)");
    }
}

// ---- requests ----

// Runs one request as a task of its own and hands its decision to the test thread.
core::Task<void> ask(std::shared_ptr<ApprovalGate> gate, ApprovalQuestion question,
    std::shared_ptr<std::promise<ApprovalDecision>> decision)
{
    // The promise is shared between this task and the test thread; setting it is how the decision
    // crosses from the runtime to the thread that waits on the future.
    decision->set_value(co_await gate->request_approval(std::move(question)));
}

// Races a request against a sleep of `patience` on the same clock, as a caller that gives up on waiting would:
// the request is cancelled when the sleep ends first. Yields whether the request was the first to end.
core::Task<void> ask_impatiently(std::shared_ptr<ApprovalGate> gate, ApprovalQuestion question,
    const core::Clock& clock, std::chrono::milliseconds patience, std::shared_ptr<std::promise<bool>> answered)
{
    using namespace boost::asio::experimental::awaitable_operators;
    // The result is a variant holding whichever side finished first. Index 0 is the request; the
    // other side is cancelled when the race ends.
    auto first = co_await (gate->request_approval(std::move(question)) || core::sleep_for(clock, patience));
    answered->set_value(first.index() == 0);
}

// Turns a hung request into a thrown error after 60 seconds of real time, rather than letting the
// test block forever.
template <class T> T wait(std::future<T>& future)
{
    // A safety net for a broken test, not a measure of speed.
    if (future.wait_for(60s) != std::future_status::ready)
        throw std::runtime_error("the request did not end");
    return future.get();
}

// Each test gets a fresh fake clock, a live application with one webview and a gate built on both.
// Time moves only when a test advances the clock.
class ApprovalGateTest : public testing::Test {
protected:
    // Only the tool name and conversation vary. The connector and input are fixed, and there is no
    // reason, which is the plain policy-only question.
    ApprovalQuestion question(std::string tool_name, std::optional<std::string> conversation_id = std::nullopt)
    {
        return ApprovalQuestion { .connector_id = "echo",
            .tool_name = std::move(tool_name),
            .input = Json { { "text", "hi" } },
            .reason = std::nullopt,
            .conversation_id = std::move(conversation_id) };
    }

    // The request runs detached on the runtime; the caller keeps only the future, so it must
    // answer or advance the clock before waiting on it.
    std::future<ApprovalDecision> start(ApprovalQuestion q)
    {
        auto decision = std::make_shared<std::promise<ApprovalDecision>>();
        auto future = decision->get_future();
        core::spawn(ask(gate, std::move(q), decision));
        return future;
    }

    // The payload of the request event for the tool `tool_name`, once it was delivered to the page.
    Json announced(std::string_view tool_name) const
    {
        // Matching on the tool name as well as the event tells apart requests that are pending at
        // the same time. An empty result means no such line arrived.
        auto line = live.wait_for_line([&](const Json& line) {
            return line.value("event", "") == app_config::kToolApprovalRequestEvent
                && line["payload"]["tool_name"] == std::string(tool_name);
        });
        if (!line)
            throw std::runtime_error("no approval request for " + std::string(tool_name));
        return (*line)["payload"];
    }

    // A snapshot of resolved events delivered so far; it does not wait, so callers first wait for
    // the lines they expect.
    std::vector<Json> resolved_events() const
    {
        std::vector<Json> payloads;
        for (const auto& line : live.events())
            if (line["event"] == app_config::kToolApprovalResolvedEvent)
                payloads.push_back(line["payload"]);
        return payloads;
    }

    // Waits until `count` waits are asleep on the clock, so that advancing it reaches them.
    void wait_for_sleepers(std::size_t count) const
    {
        // The deadline uses the real steady clock, because the fake clock never moves on its own
        // while the test is polling.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (clock.pending_alarms() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the request never started waiting");
            std::this_thread::sleep_for(1ms);
        }
    }

    // Declared before the gate, as is the live app, because members are built in declaration order
    // and the gate is constructed from both.
    core::FakeClock clock;
    test::LiveApp live { { .webviews = { { "zelvo-window" } } } };
    // Held through the base interface, the same way the helper tasks receive it.
    std::shared_ptr<ApprovalGate> gate = std::make_shared<AppApprovalGate>(live.app(), clock);
};

TEST_F(ApprovalGateTest, AnnouncesTheRequestWithTheInputMarked)
{
    auto q = question("announce", "conv-1");
    q.input = Json::parse(R"({"to": "a\u200bb", "count": 3})");
    // An empty destination is given so the payload below can show it is left out, unlike the
    // sources.
    q.reason = ApprovalReason { .kind = "untrusted_content", .sources = { "mail", "connector" }, .destination = {} };
    auto decision = start(q);

    auto payload = announced("announce");
    // The id is generated by the gate, so it is read back and spliced into the expected text.
    const std::string id = payload["request_id"];
    // The dump fixes the key order and the form of each field. The input is sorted and marked, and
    // the reason has no destination key.
    EXPECT_EQ(payload.dump(),
        R"({"request_id":")" + id
            + R"(","connector_id":"echo","tool_name":"announce","input":{"count":3,"to":"a[U+200B]b"},)"
              R"("reason":{"kind":"untrusted_content","sources":["mail","connector"]},"conversation_id":"conv-1"})");
    // A plain refusal; answered requests announce no end, which the last check of this test
    // confirms.
    respond_tool_approval(id, false, false);
    EXPECT_EQ(wait(decision), ApprovalDecision::Deny);

    // A call asked only for its policy has no reason; a reason's destination is written when there is one.
    auto plain = start(question("plain"));
    auto plain_payload = announced("plain");
    // Both optional fields are written as null rather than left out.
    EXPECT_TRUE(plain_payload["reason"].is_null());
    EXPECT_TRUE(plain_payload["conversation_id"].is_null());
    respond_tool_approval(plain_payload["request_id"].get<std::string>(), false, false);
    wait(plain);

    auto q2 = question("destination");
    // With a destination set, the reason gains that key, while an empty source list is still
    // written as [].
    q2.reason = ApprovalReason { .kind = "hidden_text", .sources = {}, .destination = "mail.example.com" };
    auto with_destination = start(q2);
    auto destination_payload = announced("destination");
    EXPECT_EQ(destination_payload["reason"].dump(),
        R"({"kind":"hidden_text","sources":[],"destination":"mail.example.com"})");
    respond_tool_approval(destination_payload["request_id"].get<std::string>(), false, false);
    wait(with_destination);
    // None of the three answered requests produced a resolved event.
    EXPECT_TRUE(resolved_events().empty());
}

TEST_F(ApprovalGateTest, RequestIdsFollowOneCounter)
{
    auto first = start(question("first"));
    const std::string first_id = announced("first")["request_id"];
    auto second = start(question("second"));
    const std::string second_id = announced("second")["request_id"];
    // Ids are "approval-" followed by a decimal counter. The substring skips that nine-character
    // prefix, so approval-41 followed by approval-42 passes.
    ASSERT_TRUE(first_id.starts_with("approval-"));
    ASSERT_TRUE(second_id.starts_with("approval-"));
    EXPECT_EQ(std::stoull(second_id.substr(9)), std::stoull(first_id.substr(9)) + 1);
    respond_tool_approval(first_id, true, false);
    respond_tool_approval(second_id, true, false);
    wait(first);
    wait(second);
}

TEST_F(ApprovalGateTest, TheAnswerDecides)
{
    struct Case {
        const char* tool;
        bool approved;
        std::optional<bool> always;
        ApprovalDecision decision;
    };
    // Refusal ignores the always flag; only an approval with always set becomes ApproveAlways.
    const Case cases[] = {
        { .tool = "once", .approved = true, .always = std::nullopt, .decision = ApprovalDecision::ApproveOnce },
        { .tool = "once-explicit", .approved = true, .always = false, .decision = ApprovalDecision::ApproveOnce },
        { .tool = "always", .approved = true, .always = true, .decision = ApprovalDecision::ApproveAlways },
        { .tool = "deny", .approved = false, .always = std::nullopt, .decision = ApprovalDecision::Deny },
        { .tool = "deny-always", .approved = false, .always = true, .decision = ApprovalDecision::Deny },
    };
    for (const auto& c : cases) {
        auto decision = start(question(c.tool));
        const std::string id = announced(c.tool)["request_id"];
        // A missing always flag is sent as false, so the first two cases exercise the same answer.
        respond_tool_approval(id, c.approved, c.always.value_or(false));
        EXPECT_EQ(wait(decision), c.decision) << c.tool;
        // The answered request left the table: a second answer finds nothing.
        respond_tool_approval(id, true, true);
    }
    // After every answer the table is empty, so a drain finds nothing to deny.
    EXPECT_EQ(deny_pending_approvals(), 0u);
    EXPECT_TRUE(resolved_events().empty());
}

TEST_F(ApprovalGateTest, UnknownIdsAreIgnored)
{
    auto decision = start(question("waiting"));
    const std::string id = announced("waiting")["request_id"];
    // Empty, too low, too high and malformed ids must each be dropped without touching the waiting
    // request.
    for (const char* unknown : { "", "approval-0", "approval-999999999", "nope" })
        respond_tool_approval(unknown, false, false);
    // The real id with a digit appended must not match it, so lookup is by exact id.
    respond_tool_approval(id + "0", false, false);
    // Still waiting for its own answer.
    EXPECT_EQ(decision.wait_for(0s), std::future_status::timeout);
    respond_tool_approval(id, true, false);
    EXPECT_EQ(wait(decision), ApprovalDecision::ApproveOnce);
}

TEST_F(ApprovalGateTest, TimeOutDeniesAndAnnouncesTheEnd)
{
    auto decision = start(question("slow", "conv-9"));
    const std::string id = announced("slow")["request_id"];
    // The time-out alarm must be registered before the clock moves, or the advance would pass it
    // by.
    wait_for_sleepers(1);

    // One millisecond short of the time-out nothing happens.
    clock.advance(approval_timeout() - 1ms);
    EXPECT_EQ(clock.pending_alarms(), 1u);
    clock.advance(1ms);
    EXPECT_EQ(wait(decision), ApprovalDecision::Deny);

    // Unlike an answer, a time-out announces its end, with approved false and the request's
    // conversation id.
    auto line = live.wait_for_line(
        [](const Json& line) { return line.value("event", "") == app_config::kToolApprovalResolvedEvent; });
    ASSERT_TRUE(line);
    EXPECT_EQ(
        (*line)["payload"].dump(), R"({"request_id":")" + id + R"(","approved":false,"conversation_id":"conv-9"})");

    // A late answer is ignored and brings no second event.
    respond_tool_approval(id, true, false);
    // Still exactly one resolved event after the late answer.
    EXPECT_EQ(resolved_events().size(), 1u);
    EXPECT_EQ(deny_pending_approvals(), 0u);
}

TEST_F(ApprovalGateTest, DrainingDeniesEveryWaitingRequest)
{
    auto first = start(question("drained-1", "conv-a"));
    auto second = start(question("drained-2"));
    const std::string first_id = announced("drained-1")["request_id"];
    const std::string second_id = announced("drained-2")["request_id"];

    test::LogCapture log;
    // The drain returns how many requests it denied and logs that count once.
    EXPECT_EQ(deny_pending_approvals(), 2u);
    EXPECT_EQ(log.records_of(kTarget),
        (std::vector<test::CapturedRecord> {
            { log::Level::Info, std::string(kTarget), "denying 2 pending approval(s)" } }));
    EXPECT_EQ(wait(first), ApprovalDecision::Deny);
    EXPECT_EQ(wait(second), ApprovalDecision::Deny);

    // Both resolved events must be delivered before the snapshot below is read. Each wait matches
    // its own request id.
    ASSERT_TRUE(live.wait_for_line([&](const Json& line) {
        return line.value("event", "") == app_config::kToolApprovalResolvedEvent
            && line["payload"]["request_id"] == second_id;
    }));
    ASSERT_TRUE(live.wait_for_line([&](const Json& line) {
        return line.value("event", "") == app_config::kToolApprovalResolvedEvent
            && line["payload"]["request_id"] == first_id;
    }));
    std::vector<std::string> ids;
    for (const auto& payload : resolved_events()) {
        EXPECT_EQ(payload["approved"], false);
        ids.push_back(payload["request_id"]);
    }
    // Exactly one resolved event per drained request, each with approved false.
    EXPECT_EQ(ids.size(), 2u);
    // Answers after the drain find nothing.
    respond_tool_approval(first_id, true, false);
    EXPECT_EQ(deny_pending_approvals(), 0u);
}

TEST_F(ApprovalGateTest, ACallerThatGivesUpTakesItsRequestOutOfTheTable)
{
    auto answered = std::make_shared<std::promise<bool>>();
    auto future = answered->get_future();
    // The caller gives up after 1000ms, which must fall before the gate's own time-out for the
    // race to end this way.
    core::spawn(ask_impatiently(gate, question("impatient"), clock, 1000ms, answered));
    const std::string id = announced("impatient")["request_id"];
    // Both alarms must be registered before advancing, or the sleep might never see the 1000ms
    // pass.
    wait_for_sleepers(2); // the caller's patience and the request's time-out

    clock.advance(1000ms);
    // False means the sleep won and the request was cancelled.
    EXPECT_FALSE(wait(future));
    // Gone from the table at once, without announcing an end: the caller did not ask the gate to decide.
    EXPECT_EQ(deny_pending_approvals(), 0u);
    respond_tool_approval(id, true, false);
    // The cancelled request announced no end, and a late answer to it produced none either.
    EXPECT_TRUE(resolved_events().empty());
    // Its time-out was withdrawn with it.
    EXPECT_EQ(clock.pending_alarms(), 0u);
}

} // namespace
} // namespace zelvo::tools::approvals
