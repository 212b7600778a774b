// The tool-call road with scripted connectors and the real registry, store, exposure rules and shaping around
// them: the order of the refusals, policies and approvals, the retry of an unreachable call, cleaning and bounding,
// the paging step and the file transport's images.

#include "core/crypto.h"
#include "core/json.h"
#include "support/tools/scripted_connector.h"
#include "tools/approvals/approval_gate.h"
#include "tools/dispatch/tool_dispatch.h"
#include "tools/registry/tool_registry.h"
#include "tools/result_store/tool_result_store.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools {
namespace {

using core::Json;
using test::ScriptedConnector;
using test::tool_named;

// A gate that answers from a queue (approve once when empty) and records every question.
class ScriptedGate final : public approvals::ApprovalGate {
public:
    core::Task<approvals::ApprovalDecision> request_approval(approvals::ApprovalQuestion question) override
    {
        std::lock_guard lock(m_mutex);
        questions.push_back(std::move(question));
        if (decisions.empty())
            co_return approvals::ApprovalDecision::ApproveOnce;
        auto decision = decisions.front();
        decisions.pop_front();
        co_return decision;
    }

    std::mutex m_mutex;
    std::deque<approvals::ApprovalDecision> decisions;
    std::vector<approvals::ApprovalQuestion> questions;
};

struct Road {
    Road()
    {
        registry->install_approval_gate(gate);
        registry->result_store()->start_store_session(true);
    }

    std::shared_ptr<ScriptedConnector> add(std::string id, std::vector<ToolDefinition> tools = {})
    {
        auto connector = std::make_shared<ScriptedConnector>(std::move(id), std::move(tools));
        registry->register_connector(connector);
        return connector;
    }

    ToolResult<Json> call(ToolCallRequest request) { return test::await_call(dispatch_tool_call(registry, request)); }
    ToolResult<Json> call(std::string connector, std::string tool, Json input = Json::object())
    {
        ToolCallRequest request;
        request.connector_id = std::move(connector);
        request.tool_name = std::move(tool);
        request.input = std::move(input);
        return call(std::move(request));
    }

    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<ScriptedGate> gate = std::make_shared<ScriptedGate>();
};

std::string error_of(const ToolResult<Json>& outcome)
{
    return outcome ? "(success: " + outcome->dump() + ")" : outcome.error().message();
}

// The first refusal ends the call; the connector is never reached.
TEST(ToolDispatch, RefusalsComeInTheirFixedOrder)
{
    struct Case {
        const char* name;
        bool read_only_access = false;
        bool disabled = false;
        std::optional<std::string> status = std::nullopt;
        ToolPolicy policy = ToolPolicy::AutoApprove;
        const char* connector = "local";
        const char* error;
    };
    const Case cases[] = {
        { .name = "unknown connector", .connector = "nobody", .error = "unknown connector: nobody" },
        { .name = "read-only access before the disabled check",
            .read_only_access = true,
            .disabled = true,
            .error = "access denied: Tool is not permitted by this scheduled task's read-only access" },
        { .name = "disabled before not ready",
            .disabled = true,
            .status = "waiting for sign-in",
            .error = "connector disabled" },
        { .name = "not ready",
            .status = "waiting for sign-in",
            .error = "connector is not ready: waiting for sign-in" },
        { .name = "tool disabled", .policy = ToolPolicy::Disable, .error = "tool disabled" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        auto connector = road.add("local", { tool_named("write", c.policy) });
        connector->set_status(c.status);
        road.registry->set_enabled_state("local", !c.disabled);
        ToolCallRequest request;
        request.connector_id = c.connector;
        request.tool_name = "write";
        request.input = Json::object();
        request.read_only_access = c.read_only_access;
        EXPECT_EQ(error_of(road.call(request)), c.error);
        EXPECT_TRUE(connector->calls().empty());
        EXPECT_TRUE(road.gate->questions.empty());
    }
}

TEST(ToolDispatch, PolicyDecidesWhetherTheUserIsAsked)
{
    struct Case {
        const char* name;
        std::vector<ToolDefinition> tools;
        std::optional<ToolPolicy> stored = std::nullopt;
        bool read_only_call = false;
        bool auto_approve = false;
        bool asks;
    };
    const Case cases[] = {
        { .name = "default policy auto", .tools = { tool_named("t", ToolPolicy::AutoApprove) }, .asks = false },
        { .name = "default policy ask", .tools = { tool_named("t", ToolPolicy::Ask) }, .asks = true },
        { .name = "a tool missing from the list of a connector that takes unlisted tools asks",
            .tools = {},
            .asks = true },
        { .name = "read-only call without a stored policy runs",
            .tools = { tool_named("t", ToolPolicy::Ask) },
            .read_only_call = true,
            .asks = false },
        { .name = "read-only call with a stored ask asks",
            .tools = { tool_named("t", ToolPolicy::AutoApprove) },
            .stored = ToolPolicy::Ask,
            .read_only_call = true,
            .asks = true },
        { .name = "stored auto wins over the default",
            .tools = { tool_named("t", ToolPolicy::Ask) },
            .stored = ToolPolicy::AutoApprove,
            .asks = false },
        { .name = "a scheduled run's auto-approve skips the policy's ask",
            .tools = { tool_named("t", ToolPolicy::Ask) },
            .auto_approve = true,
            .asks = false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        auto connector = road.add("local", c.tools);
        connector->set_read_only_calls(c.read_only_call);
        if (c.stored)
            road.registry->apply_tool_policy("local", "t", *c.stored);
        ToolCallRequest request;
        request.connector_id = "local";
        request.tool_name = "t";
        request.input = Json { { "n", 1 } };
        request.auto_approve = c.auto_approve;
        if (c.auto_approve) {
            request.run_id = "run-1";
            request.attached_connector_ids = std::vector<std::string> { "local" };
        }
        auto outcome = road.call(request);
        ASSERT_TRUE(outcome) << error_of(outcome);
        EXPECT_EQ(road.gate->questions.size(), c.asks ? 1u : 0u);
        EXPECT_EQ(connector->calls(), std::vector<std::string> { R"(t {"n":1})" });
    }
}

// A tool server's approvals (an auto-approve policy, an always-allowed tool) hold only for the definition the user
// approved: the road compares the recorded fingerprint with the connector's current one, and records the first.
// Read with the rest of the call's state under one lock, so they are checked against the state of that moment.
TEST(ToolDispatch, ApprovalsOfAToolServersToolHoldForTheApprovedDefinitionOnly)
{
    struct Case {
        const char* name;
        std::optional<ToolPolicy> stored;
        std::optional<std::string> approved; // "current" stands for the tool's current fingerprint
        std::optional<std::string> always_allowed;
        bool asks;
        std::optional<std::string> approved_after;
    };
    const Case cases[] = {
        { "auto-approve records the first definition", ToolPolicy::AutoApprove, std::nullopt, std::nullopt, false,
            "current" },
        { "auto-approve of the same definition", ToolPolicy::AutoApprove, "current", std::nullopt, false, "current" },
        { "auto-approve of another definition asks", ToolPolicy::AutoApprove, "older", std::nullopt, true, "older" },
        // Always allowing (as "always_allow_tool" does) comes with the auto-approval of the same definition.
        { "always allowed, same definition", ToolPolicy::AutoApprove, "current", "current", false, "current" },
        { "always allowed, another definition asks", ToolPolicy::AutoApprove, "older", "older", true, "older" },
        { "not approved at all asks", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        auto server = road.add("mcp-box", { tool_named("t", ToolPolicy::Ask) });
        server->set_fingerprints(true);
        const auto current = road.registry->tool_fingerprint("mcp-box", "t");
        ASSERT_TRUE(current);
        const auto value = [&](const std::string& text) { return text == "current" ? *current : text; };
        road.registry->change_state([&](ConnectorState& state) {
            if (c.stored)
                state.tool_policies["mcp-box"]["t"] = *c.stored;
            if (c.approved)
                state.approved_tools["mcp-box"]["t"] = value(*c.approved);
            if (c.always_allowed)
                state.always_allowed["mcp-box"]["t"] = value(*c.always_allowed);
        });
        auto outcome = road.call("mcp-box", "t");
        ASSERT_TRUE(outcome) << error_of(outcome);
        EXPECT_EQ(road.gate->questions.size(), c.asks ? 1u : 0u);
        const auto approved = road.registry->read_state([](const ConnectorState& state) -> std::optional<std::string> {
            auto tools = state.approved_tools.find("mcp-box");
            if (tools == state.approved_tools.end() || !tools->second.contains("t"))
                return std::nullopt;
            return tools->second.at("t");
        });
        EXPECT_EQ(approved, c.approved_after ? std::optional(value(*c.approved_after)) : std::nullopt);
    }
}

// A connector that takes its listed tools only: any other name (names are exact) is refused before its policy is
// read or the user asked, whatever the policy and exposure would say; refusals that come first still do.
TEST(ToolDispatch, ANameTheConnectorDoesNotTakeIsAnUnknownToolWithoutAPrompt)
{
    struct Case {
        const char* name;
        const char* tool;
        bool read_only_access = false;
        std::optional<std::string> status = std::nullopt;
        std::optional<ToolPolicy> stored = std::nullopt;
        const char* error;
    };
    const Case cases[] = {
        { .name = "another case", .tool = "List_Mailboxes", .error = "unknown tool: List_Mailboxes" },
        { .name = "an empty name", .tool = "", .error = "unknown tool: " },
        { .name = "a stored auto-approval of the name changes nothing",
            .tool = "other",
            .stored = ToolPolicy::AutoApprove,
            .error = "unknown tool: other" },
        { .name = "not ready comes first",
            .tool = "other",
            .status = "Not connected",
            .error = "connector is not ready: Not connected" },
        { .name = "read-only access comes first",
            .tool = "other",
            .read_only_access = true,
            .error = "access denied: Tool is not permitted by this scheduled task's read-only access" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        auto connector = road.add("local", { tool_named("list_mailboxes", ToolPolicy::Ask) });
        connector->set_only_listed_tools(true);
        connector->set_exposure(ToolExposure { .sends_out = true });
        connector->set_status(c.status);
        if (c.stored)
            road.registry->apply_tool_policy("local", c.tool, *c.stored);
        ToolCallRequest request;
        request.connector_id = "local";
        request.tool_name = c.tool;
        request.input = Json::object();
        request.read_only_access = c.read_only_access;
        auto outcome = road.call(request);
        EXPECT_EQ(error_of(outcome), c.error);
        if (!outcome && std::string(c.error).starts_with("unknown tool")) {
            EXPECT_EQ(outcome.error().kind(), ToolErrorKind::UnknownTool);
        }
        EXPECT_TRUE(road.gate->questions.empty());
        EXPECT_TRUE(connector->calls().empty());
    }
    // The listed name itself still asks, as its policy says.
    Road road;
    auto connector = road.add("local", { tool_named("list_mailboxes", ToolPolicy::Ask) });
    connector->set_only_listed_tools(true);
    ASSERT_TRUE(road.call("local", "list_mailboxes"));
    EXPECT_EQ(road.gate->questions.size(), 1u);
}

TEST(ToolDispatch, ApprovalDecisions)
{
    Road road;
    auto connector = road.add("local", { tool_named("t") });
    connector->set_exposure(ToolExposure { .sends_out = true });

    // Denied: the tool never runs.
    road.gate->decisions = { approvals::ApprovalDecision::Deny };
    EXPECT_EQ(error_of(road.call("local", "t")), "tool call not approved");
    EXPECT_TRUE(connector->calls().empty());

    // Approve always on hidden text runs once and records nothing: the next identical call asks again.
    const Json hidden { { "text", "a\u200Bb" } };
    road.gate->decisions = { approvals::ApprovalDecision::ApproveAlways, approvals::ApprovalDecision::ApproveOnce };
    ASSERT_TRUE(road.call("local", "t", hidden));
    ASSERT_TRUE(road.call("local", "t", hidden));
    ASSERT_EQ(road.gate->questions.size(), 3u);
    ASSERT_TRUE(road.gate->questions[1].reason);
    EXPECT_EQ(road.gate->questions[1].reason->kind, "hidden_text");
    EXPECT_EQ(road.gate->questions[1].input, hidden);

    // Approve always with no reason stores auto-approval: the next call runs unasked.
    road.gate->decisions = { approvals::ApprovalDecision::ApproveAlways };
    ASSERT_TRUE(road.call("local", "t"));
    ASSERT_TRUE(road.call("local", "t"));
    EXPECT_EQ(road.gate->questions.size(), 4u);
    EXPECT_FALSE(road.gate->questions[3].reason);
    EXPECT_EQ(road.registry->read_state([](const ConnectorState& s) { return s.tool_policies.at("local").at("t"); }),
        ToolPolicy::AutoApprove);
}

TEST(ToolDispatch, WithoutAGateAnAskIsNotApproved)
{
    auto registry = std::make_shared<ToolRegistry>();
    auto connector = std::make_shared<ScriptedConnector>("local", std::vector { tool_named("t") });
    registry->register_connector(connector);
    ToolCallRequest request;
    request.connector_id = "local";
    request.tool_name = "t";
    auto outcome = test::await_call(dispatch_tool_call(registry, request));
    EXPECT_EQ(error_of(outcome), "tool call not approved");
    EXPECT_TRUE(connector->calls().empty());
}

// Every error the road answers is cleaned and bounded, whichever step it comes from: a refusal before the
// connector runs as much as the connector's own error. The texts are of a three-byte character, so a cut in the
// middle of one would show.
TEST(ToolDispatch, EveryErrorIsCleanedAndBounded)
{
    std::string euros;
    for (int n = 0; n < 12'000; ++n)
        euros += "\u20AC";
    struct Case {
        const char* name;
        const char* connector = "local";
        std::string tool = "t";
        std::optional<std::string> status = std::nullopt;
        std::optional<ToolError> answer = std::nullopt;
        ToolErrorKind kind;
        std::string prefix;
    };
    const Case cases[] = {
        { .name = "unknown tool of a connector",
            .tool = euros,
            .kind = ToolErrorKind::UnknownTool,
            .prefix = "unknown tool: " },
        { .name = "unknown tool of the built-in reads",
            .connector = "tool_results",
            .tool = euros,
            .kind = ToolErrorKind::UnknownTool,
            .prefix = "unknown tool: " },
        { .name = "not ready", .status = euros, .kind = ToolErrorKind::NotReady, .prefix = "connector is not ready: " },
        { .name = "the connector's error",
            .answer = ToolError::execution_failed("\U000E0041" + euros),
            .kind = ToolErrorKind::ExecutionFailed,
            .prefix = "execution failed: " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        auto connector = road.add("local", { tool_named("t", ToolPolicy::AutoApprove) });
        connector->set_only_listed_tools(true);
        connector->set_status(c.status);
        if (c.answer)
            connector->queue_answer(tl::unexpected(*c.answer));
        auto outcome = road.call(c.connector, c.tool);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), c.kind);
        const std::string message = outcome.error().message();
        EXPECT_LE(message.size(), 32'000u);
        EXPECT_TRUE(message.starts_with(c.prefix + "\u20AC\u20AC")) << message.substr(0, 40);
        EXPECT_TRUE(message.ends_with("\u20AC\u20AC")) << message.substr(message.size() - 40);
        const auto marker = message.find(kTruncationMarker);
        ASSERT_NE(marker, std::string::npos);
        EXPECT_TRUE(std::string_view(message).substr(0, marker).ends_with("\u20AC"));
        EXPECT_TRUE(std::string_view(message).substr(marker + kTruncationMarker.size()).starts_with("\u20AC"));
    }

    // An unknown connector's id, of plain bytes; and a short text is only cleaned.
    Road road;
    auto unknown = road.call(std::string(40'000, 'c'), "t");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ToolErrorKind::UnknownConnector);
    EXPECT_EQ(unknown.error().message().size(), 32'000u);
    EXPECT_EQ(error_of(road.call("\U000E0041nobody\uFE00", "t")), "unknown connector: nobody");
}

// An unreachable connector's error is bounded in its activity record as in the reply.
TEST(ToolDispatch, AnUnreachableConnectorsActivityKeepsTheBoundedMessage)
{
    Road road;
    auto connector = road.add("mcp-box", { tool_named("t", ToolPolicy::AutoApprove) });
    connector->with_session();
    connector->queue_answer(tl::unexpected(ToolError::unreachable(std::string(40'000, 'x'))));
    connector->queue_answer(tl::unexpected(ToolError::unreachable(std::string(40'000, 'y'))));
    auto outcome = road.call("mcp-box", "t");
    ASSERT_FALSE(outcome);
    EXPECT_LE(outcome.error().message().size(), 32'000u);
    EXPECT_NE(outcome.error().message().find(kTruncationMarker), std::string::npos);
    auto activity = road.registry->activity("mcp-box");
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->kind, ConnectorActivity::Kind::Failed);
    EXPECT_EQ(activity->message, outcome.error().message());
}

TEST(ToolDispatch, AnUnreachableConnectorWithASessionIsCalledOnceMore)
{
    struct Case {
        const char* name;
        bool session;
        std::vector<ToolResult<Json>> answers;
        std::string outcome;
        std::size_t calls;
    };
    const Case cases[] = {
        { .name = "retry succeeds",
            .session = true,
            .answers = { tl::unexpected(ToolError::unreachable("reset")), Json { { "ok", true } } },
            .outcome = R"({"ok":true})",
            .calls = 2 },
        { .name = "second failure is final",
            .session = true,
            .answers = { tl::unexpected(ToolError::unreachable("reset")),
                tl::unexpected(ToolError::unreachable("down")), Json("never") },
            .outcome = "could not reach down",
            .calls = 2 },
        { .name = "no session, no retry",
            .session = false,
            .answers = { tl::unexpected(ToolError::unreachable("reset")), Json("never") },
            .outcome = "could not reach reset",
            .calls = 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        auto connector = road.add("mcp-box", { tool_named("t", ToolPolicy::AutoApprove) });
        if (c.session)
            connector->with_session();
        for (const auto& answer : c.answers)
            connector->queue_answer(answer);
        auto outcome = road.call("mcp-box", "t");
        EXPECT_EQ(outcome ? outcome->dump() : outcome.error().message(), c.outcome);
        EXPECT_EQ(connector->calls().size(), c.calls);
        EXPECT_EQ(connector->session_closes(), c.session ? 1 : 0);
        if (c.session) {
            // Connectors with a session record their activity.
            auto activity = road.registry->activity("mcp-box");
            ASSERT_TRUE(activity);
            EXPECT_EQ(activity->kind, outcome ? ConnectorActivity::Kind::Succeeded : ConnectorActivity::Kind::Failed);
        } else {
            EXPECT_FALSE(road.registry->activity("mcp-box"));
        }
    }
}

TEST(ToolDispatch, AConnectorTakenOutBeforeTheRetryIsNotCalledAgain)
{
    Road road;
    auto connector = road.add("mcp-box", { tool_named("t", ToolPolicy::AutoApprove) });
    connector->with_session();
    auto registry = road.registry;
    connector->answer_with([registry](std::string, Json) -> core::Task<ToolResult<Json>> {
        registry->unregister_connector("mcp-box");
        co_return tl::unexpected(ToolError::unreachable("gone"));
    });
    EXPECT_EQ(error_of(road.call("mcp-box", "t")), "connector is no longer registered");
    EXPECT_EQ(connector->calls().size(), 1u);
}

TEST(ToolDispatch, ResultsAreCleanedAndTheirKeysSorted)
{
    Road road;
    auto connector = road.add("local", { tool_named("t", ToolPolicy::AutoApprove) });
    // A tag character (U+E0041) and a variation selector (U+FE01) go; a zero-width space and an emoji
    // presentation selector after a character stay.
    Json answer = Json::object();
    answer["zeta"] = "a\U000E0041b";
    answer["alpha"] = Json { { "y", "c\uFE01d\u200Be\uFE0F" }, { "b", 1 } };
    connector->queue_answer(answer);
    auto outcome = road.call("local", "t");
    ASSERT_TRUE(outcome) << error_of(outcome);
    EXPECT_EQ(outcome->dump(), "{\"alpha\":{\"b\":1,\"y\":\"cd\u200Be\uFE0F\"},\"zeta\":\"ab\"}");
}

TEST(ToolDispatch, LargeResultsArePagedAndReadBack)
{
    Road road;
    auto connector = road.add("local", { tool_named("t", ToolPolicy::AutoApprove) });
    // A JSON string's compact form is its text plus two quotes.
    const std::string fits(32'000 - 2, 'a');
    const std::string over(32'001 - 2, 'b');
    connector->queue_answer(Json(fits));
    connector->queue_answer(Json(over));

    auto small = road.call("local", "t");
    ASSERT_TRUE(small) << error_of(small);
    EXPECT_EQ(*small, Json(fits));

    auto large = road.call("local", "t");
    ASSERT_TRUE(large) << error_of(large);
    ASSERT_TRUE(large->is_string());
    const auto& preview = large->get_ref<const std::string&>();
    EXPECT_LE(preview.size(), kPreviewThreshold);
    auto at = preview.find("result_id");
    ASSERT_NE(at, std::string::npos) << preview;

    // The pointer names a stored result that "tool_results" "read" pages through without asking.
    ASSERT_EQ(road.registry->result_store()->used_bytes(), 32'001u);
    std::string result_id;
    for (std::size_t i = 0; i + 36 <= preview.size() && result_id.empty(); ++i) {
        auto candidate = preview.substr(i, 36);
        if (candidate[8] == '-' && candidate[13] == '-' && candidate[14] == '4')
            result_id = candidate;
    }
    ASSERT_FALSE(result_id.empty()) << preview;
    road.registry->apply_tool_policy("tool_results", "read", ToolPolicy::Ask);
    auto page = road.call("tool_results", "read", Json { { "result_id", result_id } });
    ASSERT_TRUE(page) << error_of(page);
    EXPECT_NE(page->get_ref<const std::string&>().find("\"total_bytes\":32001"), std::string::npos);
    EXPECT_TRUE(road.gate->questions.empty());

    EXPECT_EQ(error_of(road.call("tool_results", "write")), "unknown tool: write");
}

TEST(ToolDispatch, ASessionEndedWhileTheToolRanExpiresItsResult)
{
    for (bool file_transport : { false, true }) {
        SCOPED_TRACE(file_transport);
        Road road;
        auto connector = road.add("local", { tool_named("t", ToolPolicy::AutoApprove) });
        auto store = road.registry->result_store();
        connector->answer_with([store](std::string, Json) -> core::Task<ToolResult<Json>> {
            store->start_store_session(true);
            co_return Json("done");
        });
        ToolCallRequest request;
        request.connector_id = "local";
        request.tool_name = "t";
        request.file_transport = file_transport;
        EXPECT_EQ(error_of(road.call(request)),
            "invalid input: Tool result belongs to an expired account session. Do not repeat a write to recover its "
            "output.");
    }
}

// An image item of the given decoded size and type.
Json image(std::size_t bytes, std::string mime = "image/png")
{
    return Json { { "type", "image" }, { "data", core::base64_encode(std::string(bytes, '\x7f')) },
        { "mimeType", std::move(mime) } };
}

TEST(ToolDispatch, ToolServerImagesTravelAsFilesWithinTheirLimits)
{
    const std::string invalid = "[Tool image omitted: invalid data or image exceeds 5 MiB]";
    const std::string limit = "[Tool image omitted: unsupported MIME type or image output limit reached. Narrow a "
                              "read-only query; do not repeat a write to recover output.]";
    struct Case {
        const char* name;
        Json content;
        std::vector<std::string> texts; // each item's text after shaping
        std::size_t files;
    };
    Json eleven = Json::array();
    std::vector<std::string> eleven_texts;
    for (int n = 1; n <= 11; ++n) {
        eleven.push_back(image(10));
        eleven_texts.push_back(n <= 10
                ? "[Tool image " + std::to_string(n) + " provided separately: mcp-box image " + std::to_string(n) + "]"
                : limit);
    }
    const Case cases[] = {
        { .name = "numbered by position",
            .content = Json::array({ Json { { "type", "text" }, { "text", "see" } }, image(3), image(4) }),
            .texts = { "see", "[Tool image 2 provided separately: mcp-box image 2]",
                "[Tool image 3 provided separately: mcp-box image 3]" },
            .files = 2 },
        { .name = "exactly 5 MiB kept, one byte more refused",
            .content = Json::array({ image(5'242'880), image(5'242'881) }),
            .texts = { "[Tool image 1 provided separately: mcp-box image 1]", invalid },
            .files = 1 },
        { .name = "not an image type",
            .content = Json::array({ image(3, "application/pdf") }),
            .texts = { limit },
            .files = 0 },
        { .name = "bad base64 and missing data",
            .content = Json::array({ Json { { "type", "image" }, { "data", "@@@" }, { "mimeType", "image/png" } },
                Json { { "type", "image" }, { "mimeType", "image/png" } } }),
            .texts = { invalid, "[Tool image omitted: missing image data]" },
            .files = 0 },
        { .name = "an eleventh image", .content = eleven, .texts = eleven_texts, .files = 10 },
        { .name = "a resource blob keeps its uri",
            .content = Json::array({ Json { { "type", "resource" },
                { "resource",
                    { { "uri", "file:///a.png" }, { "mimeType", "image/png" },
                        { "blob", core::base64_encode("png") } } } } }),
            .texts = { "[Tool image 1 provided separately: file:///a.png]" },
            .files = 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        auto connector = road.add("mcp-box", { tool_named("t", ToolPolicy::AutoApprove) });
        connector->set_handling({ .file_shape = FileShape::ImageItems, .normalised_previews = true });
        connector->queue_answer(Json { { "content", c.content }, { "isError", false } });
        ToolCallRequest request;
        request.connector_id = "mcp-box";
        request.tool_name = "t";
        request.file_transport = true;
        auto outcome = road.call(request);
        ASSERT_TRUE(outcome) << error_of(outcome);
        ASSERT_EQ((*outcome)["file_transport"], true);
        const Json& value = (*outcome)["value"];
        ASSERT_EQ(value["type"], "zelvo_tool_result") << value.dump().substr(0, 400);
        EXPECT_EQ(value["isError"], false);
        ASSERT_EQ(value["files"].size(), c.files);
        for (const auto& file : value["files"]) {
            EXPECT_EQ(file["type"], "zelvo_file");
            EXPECT_TRUE(file["result_id"].is_string());
            EXPECT_TRUE(file["file_id"].is_string());
        }
        // The text is the paged result: small enough here to come back as the object itself.
        const Json& text = value["text"];
        ASSERT_TRUE(text.is_object()) << text.dump().substr(0, 400);
        ASSERT_EQ(text["content"].size(), c.texts.size());
        for (std::size_t i = 0; i < c.texts.size(); ++i)
            EXPECT_EQ(text["content"][i]["text"], c.texts[i]) << i;
    }
}

TEST(ToolDispatch, AWholeFileReadTravelsAsAFileOnlyWithinItsLimits)
{
    for (std::size_t path_bytes : { std::size_t { 8'192 }, std::size_t { 8'193 } }) {
        SCOPED_TRACE(path_bytes);
        Road road;
        auto connector = road.add("filesystem", { tool_named("fs_read", ToolPolicy::AutoApprove) });
        connector->set_handling(
            { .input = InputLogging::Omitted, .result = ResultLogging::Private, .file_shape = FileShape::WholeFile });
        const Json file { { "type", "zelvo_file" }, { "path", std::string(path_bytes, 'p') },
            { "data", core::base64_encode("hello") } };
        connector->queue_answer(file);
        ToolCallRequest request;
        request.connector_id = "filesystem";
        request.tool_name = "fs_read";
        request.input = Json { { "format", "file" } };
        request.file_transport = true;
        auto outcome = road.call(request);
        ASSERT_TRUE(outcome) << error_of(outcome);
        const Json& value = (*outcome)["value"];
        if (path_bytes == 8'192) {
            EXPECT_TRUE(value["result_id"].is_string());
            EXPECT_EQ(value["path"], file["path"]);
        } else {
            // Paged like any other result: unchanged but for the order of its keys, since it is small.
            Json sorted = file;
            core::sort_json_keys(sorted);
            EXPECT_EQ(value.dump(), sorted.dump());
        }
    }
}

// The shape a result takes is the one its connector asked for, and only when the result has it; a large result's
// preview is cut from the form the connector asked for. The road compares no connector ids.
TEST(ToolDispatch, TheConnectorsHandlingDecidesShapeAndPreview)
{
    const Json with_image { { "content", Json::array({ image(3) }) }, { "isError", false } };
    const Json file { { "data", core::base64_encode("hello") }, { "path", "/a" }, { "type", "zelvo_file" } };
    // A result whose only text item is pretty-printed JSON, repeated as structuredContent: too long as it is, short
    // enough once normalised.
    Json structured = Json::object();
    for (int i = 0; i < 1'200; ++i)
        structured["k" + std::to_string(10'000 + i)] = "value";
    const Json repeated {
        { "content", Json::array({ { { "text", core::to_pretty_json(structured).value() }, { "type", "text" } } }) },
        { "isError", false }, { "structuredContent", structured }
    };
    const Json normalised_form {
        { "content", Json::array({ { { "text", core::to_compact_json(structured).value() }, { "type", "text" } } }) },
        { "isError", false }
    };
    const std::string normalised = core::to_compact_json(normalised_form).value();
    struct Case {
        const char* name;
        ToolHandling handling;
        Json result;
        bool file_transport;
        // What comes back: "files" (a zelvo_tool_result with stored images), "file" (a stored file's descriptor),
        // "as is" (the result itself, small), "normalised" (the normalised preview whole), "stored" (a cut
        // preview pointing at the stored result).
        std::string shape;
    };
    const Case cases[] = {
        { .name = "images of a connector that asks for image items",
            .handling = { .file_shape = FileShape::ImageItems },
            .result = with_image,
            .file_transport = true,
            .shape = "files" },
        { .name = "images of a connector that does not",
            .handling = {},
            .result = with_image,
            .file_transport = true,
            .shape = "as is" },
        { .name = "a whole file of a connector that asks for whole files",
            .handling = { .file_shape = FileShape::WholeFile },
            .result = file,
            .file_transport = true,
            .shape = "file" },
        { .name = "a whole file of a connector that does not",
            .handling = { .file_shape = FileShape::ImageItems },
            .result = file,
            .file_transport = true,
            .shape = "as is" },
        { .name = "a whole file asked for, without the file transport",
            .handling = { .file_shape = FileShape::WholeFile },
            .result = file,
            .file_transport = false,
            .shape = "as is" },
        { .name = "normalised previews",
            .handling = { .normalised_previews = true },
            .result = repeated,
            .file_transport = false,
            .shape = "normalised" },
        { .name = "previews of the result as it is",
            .handling = {},
            .result = repeated,
            .file_transport = false,
            .shape = "stored" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        auto connector = road.add("local", { tool_named("t", ToolPolicy::AutoApprove) });
        connector->set_handling(c.handling);
        connector->queue_answer(c.result);
        ToolCallRequest request;
        request.connector_id = "local";
        request.tool_name = "t";
        request.file_transport = c.file_transport;
        auto outcome = road.call(request);
        ASSERT_TRUE(outcome) << error_of(outcome);
        const Json& value = c.file_transport ? (*outcome)["value"] : *outcome;
        if (c.shape == "files") {
            EXPECT_EQ(value["type"], "zelvo_tool_result");
            EXPECT_EQ(value["files"].size(), 1u);
        } else if (c.shape == "file") {
            EXPECT_EQ(value["type"], "zelvo_file");
            EXPECT_TRUE(value["result_id"].is_string());
        } else if (c.shape == "as is") {
            Json sorted = c.result;
            core::sort_json_keys(sorted);
            EXPECT_EQ(value.dump(), sorted.dump());
        } else if (c.shape == "normalised") {
            EXPECT_EQ(value, Json(normalised));
            EXPECT_EQ(road.registry->result_store()->used_bytes(), 0u);
        } else {
            ASSERT_TRUE(value.is_string());
            EXPECT_NE(value.get_ref<const std::string&>().find("result_id="), std::string::npos);
        }
    }
}

// The call log asks how a call is handled before the call: the built-in reads have their own handling, a
// registered connector answers for itself, and a connector that is not registered keeps its input out.
TEST(ToolDispatch, TheHandlingOfACallBeforeItRuns)
{
    Road road;
    auto connector = road.add("local", { tool_named("t") });
    const ToolHandling own { .result = ResultLogging::Withheld, .result_text = "withheld" };
    connector->set_handling(own);
    struct Case {
        const char* connector;
        ToolHandling expected;
    };
    const Case cases[] = {
        { .connector = "tool_results",
            .expected = { .input = InputLogging::Omitted, .result = ResultLogging::Private } },
        { .connector = "local", .expected = own },
        { .connector = "korvan_mail",
            .expected = { .input = InputLogging::Omitted, .result = ResultLogging::Private } },
    };
    for (const auto& c : cases) {
        ToolCallRequest request;
        request.connector_id = c.connector;
        request.tool_name = "t";
        EXPECT_EQ(call_handling(*road.registry, request), c.expected) << c.connector;
    }
    EXPECT_TRUE(connector->calls().empty()) << "asking runs nothing";
}

} // namespace
} // namespace zelvo::tools
