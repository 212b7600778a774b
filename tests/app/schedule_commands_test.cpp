// "register_schedule_execution_context" through the real dispatcher, against a test coordinator that answers as
// each case says: the caller check, the account sync, the context handed over, and each kind of answer.

#include "account/account_id.h"
#include "account/active_account.h"
#include "app/dispatch.h"
#include "schedules/coordinator.h"
#include "support/schedules/test_coordinator.h"
#include "support/shell/live_app.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvo::app {
namespace {

using schedules::CoordinatorRequest;
using schedules::CoordinatorResponse;
using schedules::RegisterExecutionContext;
using schedules::ScheduleExecutionContext;
using test::CoordinatorAnswer;

// Runs register_schedule_execution_context through the dispatcher in a LiveApp holding an active
// account and the handle of a TestCoordinator, which records each request and returns what the
// case sets. Each case starts with u0 active and checks the reply, that exactly one reply is sent,
// the requests that reached the coordinator, and the account active afterwards. The cases show the
// order the command keeps. The caller check and argument parsing come before any account change,
// and the account sync comes before the request, whose answer or failure becomes the reply.
constexpr const char* kCommand = "register_schedule_execution_context";

// A successful answer of the Registered kind, which the command replies as an object with
// connectionId and runId.
CoordinatorAnswer registered(std::string connection_id, std::string run_id)
{
    return Result<CoordinatorResponse>(schedules::Registered { { std::move(connection_id), std::move(run_id) } });
}

// Gives the active account's id as text, or nullopt when none is active, as after an invalid id
// signs the desktop side out.
std::optional<std::string> active_id(const account::ActiveAccount& active)
{
    auto id = account::active_account_id(active);
    return id ? std::optional<std::string>(id->str()) : std::nullopt;
}

TEST(RegisterScheduleExecutionContext, HandsTheRunsContextToTheCoordinatorAndRepliesItsAnswer)
{
    // The expected text comes from validate_account_id itself, so the case follows that function's
    // wording.
    const std::string invalid_id_error = account::validate_account_id("bad id").error().text();
    struct Case {
        const char* name;
        const char* args;
        // The default caller passes the caller check; only the overlay row sets another.
        shell::CallerIdentity caller = test::local_caller();
        // Rows that never reach the coordinator leave this default unused.
        CoordinatorAnswer answer = registered("c-1", "run-7");
        // The reply: {"ok": json} or the error text.
        bool ok = false;
        std::string reply;
        // What reached the coordinator (nothing when absent) and the account then active.
        std::optional<ScheduleExecutionContext> sent = std::nullopt;
        std::optional<std::string> account = std::nullopt;
    };
    // connectorIds become attached_connector_ids, and a read-only list that is absent or null
    // becomes empty.
    const ScheduleExecutionContext no_read_only { .run_id = "run-7",
        .attached_connector_ids = { "echo", "filesystem" },
        .read_only_connector_ids = {},
        .auto_approve = true };
    auto with_read_only = no_read_only;
    with_read_only.read_only_connector_ids = { "filesystem" };
    with_read_only.auto_approve = false;
    // The refusal and the two odd answers still show u1 active, so the account is switched before
    // the coordinator is asked and stays switched when it fails. The rows that send nothing keep
    // u0 unless the id itself is invalid, which signs out.
    const Case cases[] = {
        { .name = "registered, read-only list absent",
            .args = R"({"runId": "run-7", "connectorIds": ["echo", "filesystem"], "autoApprove": true,
                        "userId": "u1"})",
            .ok = true,
            .reply = R"({"connectionId":"c-1","runId":"run-7"})",
            .sent = no_read_only,
            .account = "u1" },
        { .name = "registered, read-only list null",
            .args = R"({"runId": "run-7", "connectorIds": ["echo", "filesystem"], "autoApprove": true,
                        "readOnlyConnectorIds": null, "userId": "u1"})",
            .ok = true,
            .reply = R"({"connectionId":"c-1","runId":"run-7"})",
            .sent = no_read_only,
            .account = "u1" },
        { .name = "registered, read-only list given",
            .args = R"({"runId": "run-7", "connectorIds": ["echo", "filesystem"], "autoApprove": false,
                        "readOnlyConnectorIds": ["filesystem"], "userId": "u2"})",
            .answer = registered("c-2", "run-7"),
            .ok = true,
            .reply = R"({"connectionId":"c-2","runId":"run-7"})",
            .sent = with_read_only,
            .account = "u2" },
        { .name = "no userId: registered for the active account, which stays",
            .args = R"({"runId": "run-7", "connectorIds": ["echo", "filesystem"], "autoApprove": true})",
            .ok = true,
            .reply = R"({"connectionId":"c-1","runId":"run-7"})",
            .sent = no_read_only,
            .account = "u0" },
        { .name = "the coordinator refuses",
            .args = R"({"runId": "run-7", "connectorIds": ["echo", "filesystem"], "autoApprove": true,
                        "userId": "u1"})",
            .answer = Result<CoordinatorResponse>(fail("schedule run is not accepted or running")),
            .reply = "schedule run is not accepted or running",
            .sent = no_read_only,
            .account = "u1" },
        { .name = "the coordinator answers another kind",
            .args = R"({"runId": "run-7", "connectorIds": ["echo", "filesystem"], "autoApprove": true,
                        "userId": "u1"})",
            .answer = Result<CoordinatorResponse>(schedules::Permitted {}),
            .reply = "unexpected scheduler response",
            .sent = no_read_only,
            .account = "u1" },
        { .name = "the coordinator drops the reply",
            .args = R"({"runId": "run-7", "connectorIds": ["echo", "filesystem"], "autoApprove": true,
                        "userId": "u1"})",
            .answer = test::DropReply {},
            .reply = "scheduler stopped before replying",
            .sent = no_read_only,
            .account = "u1" },
        // The caller check comes first: the invalid id from the settings overlay changes no account.
        { .name = "the settings overlay",
            .args = R"({"runId": "run-7", "connectorIds": ["echo"], "autoApprove": true, "userId": "bad id"})",
            .caller = test::local_caller("settings-overlay", "zelvo-window"),
            .reply = "schedule execution requires the main webview",
            .account = "u0" },
        { .name = "an invalid account id signs the desktop side out",
            .args = R"({"runId": "run-7", "connectorIds": ["echo"], "autoApprove": true, "userId": "bad id"})",
            .reply = invalid_id_error,
            .account = std::nullopt },
        { .name = "autoApprove missing",
            .args = R"({"runId": "run-7", "connectorIds": ["echo"], "userId": "u1"})",
            .reply = "command register_schedule_execution_context: missing required argument autoApprove",
            .account = "u0" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto active = std::make_shared<account::ActiveAccount>();
        // u0 is active before each row, so rows without a userId or stopped before the sync show
        // it unchanged.
        account::switch_active_account(*active, account::validate_account_id("u0").value());
        // The answer is read from the row by reference on every request.
        test::TestCoordinator coordinator([&](const CoordinatorRequest&) { return c.answer; });
        test::LiveApp live({ .invoke_handler = handle_invoke, .states = { active, coordinator.handle() } });

        // The row's caller is passed so the command sees which webview asked.
        auto outcome = live.call(kCommand, c.args, c.caller);
        ASSERT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.reply.ok, c.ok) << outcome.reply.payload;
        EXPECT_EQ(outcome.reply.payload, c.reply);
        // Exactly one reply, also when the coordinator drops its answer.
        EXPECT_EQ(outcome.replies_in_all, 1u);
        std::vector<CoordinatorRequest> expected;
        // A row with sent expects exactly one RegisterExecutionContext holding that context;
        // otherwise no request at all.
        if (c.sent)
            expected.push_back(RegisterExecutionContext { *c.sent });
        EXPECT_EQ(coordinator.requests(), expected);
        EXPECT_EQ(active_id(*active), c.account);
    }
}

TEST(RegisterScheduleExecutionContext, NeedsTheCoordinator)
{
    auto active = std::make_shared<account::ActiveAccount>();
    const char* args = R"({"runId": "r", "connectorIds": [], "autoApprove": false, "userId": "u1"})";
    {
        // Each block builds its own LiveApp around the same account. Without the coordinator
        // handle as a state, the state lookup fails before anything is sent.
        test::LiveApp live({ .invoke_handler = handle_invoke, .states = { active } });
        EXPECT_EQ(live.call(kCommand, args).reply.payload,
            "command register_schedule_execution_context: state ScheduleCoordinatorHandle is not available");
    }
    {
        test::TestCoordinator coordinator([](const CoordinatorRequest&) { return registered("c", "r"); });
        // With the handle's stop flag set the command answers scheduler is stopped without sending
        // a request.
        coordinator.handle()->stop.set(true);
        test::LiveApp live({ .invoke_handler = handle_invoke, .states = { active, coordinator.handle() } });
        EXPECT_EQ(live.call(kCommand, args).reply.payload, "scheduler is stopped");
        EXPECT_TRUE(coordinator.requests().empty());
    }
}

} // namespace
} // namespace zelvo::app
