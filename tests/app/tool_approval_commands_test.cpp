// "respond_tool_approval" through the dispatcher: the page's answer reaches the waiting request, at once.

#include "app/dispatch.h"
#include "app_config/event_names.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "support/shell/live_app.h"
#include "tools/approvals/approval_gate.h"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::app {
namespace {

using core::Json;
using tools::approvals::ApprovalDecision;
using tools::approvals::ApprovalGate;
using tools::approvals::ApprovalQuestion;

// Asks the gate about the echo tool and puts the decision into a shared promise, so the test
// thread can wait for it. The test spawns this coroutine and finds the approval request event in
// the app's output to learn its request id. It then answers through respond_tool_approval and
// checks both the command's immediate null reply and the decision the waiting request received.
core::Task<void> ask(std::shared_ptr<ApprovalGate> gate, std::shared_ptr<std::promise<ApprovalDecision>> decision)
{
    auto question = ApprovalQuestion { .connector_id = "echo",
        .tool_name = "echo",
        .input = Json::object(),
        .reason = std::nullopt,
        .conversation_id = std::nullopt };
    decision->set_value(co_await gate->request_approval(std::move(question)));
}

TEST(RespondToolApproval, AnswersTheWaitingRequestAndRepliesNull)
{
    struct Case {
        const char* args; // after the request id
        ApprovalDecision decision;
    };
    // always only counts with approved: a refusal with always is still Deny.
    const Case cases[] = {
        { .args = R"("approved": true)", .decision = ApprovalDecision::ApproveOnce },
        { .args = R"("approved": true, "always": true)", .decision = ApprovalDecision::ApproveAlways },
        { .args = R"("approved": false, "always": true)", .decision = ApprovalDecision::Deny },
    };
    core::FakeClock clock;
    test::LiveApp fixture({ .invoke_handler = handle_invoke, .webviews = { { "zelvo-window" } } });
    auto gate = std::make_shared<tools::approvals::AppApprovalGate>(fixture.app(), clock);

    // Ids already answered are skipped, so each case matches the request it just spawned and not
    // an earlier line.
    std::set<std::string> answered;
    for (const auto& c : cases) {
        auto promise = std::make_shared<std::promise<ApprovalDecision>>();
        auto decision = promise->get_future();
        core::spawn(ask(gate, promise));
        auto line = fixture.wait_for_line([&](const Json& line) {
            return line.value("event", "") == app_config::kToolApprovalRequestEvent
                && !answered.contains(line["payload"]["request_id"].get<std::string>());
        });
        ASSERT_TRUE(line);
        const std::string id = (*line)["payload"]["request_id"];
        answered.insert(id);

        auto outcome = fixture.call("respond_tool_approval", R"({"requestId": ")" + id + "\", " + c.args + "}");
        // The reply is out by the time call returns, so the command does not wait on the request
        // it resolves.
        EXPECT_EQ(outcome.replies_at_return, 1u) << c.args; // answered at once
        EXPECT_TRUE(outcome.reply.ok);
        EXPECT_EQ(outcome.reply.payload, "null");
        // A bounded wait makes a lost answer fail the test rather than hang it.
        ASSERT_EQ(decision.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(decision.get(), c.decision) << c.args;
    }

    // An id that waits for nothing is ignored, and replied to the same way.
    auto unknown = fixture.call("respond_tool_approval", R"({"requestId": "approval-0", "approved": true})");
    EXPECT_TRUE(unknown.reply.ok);
    EXPECT_EQ(unknown.reply.payload, "null");
}

} // namespace
} // namespace zelvo::app
