// The coordinator's typed requests: what a caller gets for each way the coordinator can answer (or fail to), and
// the product's coordinator over a running application.

#include "account/active_account.h"
#include "core/runtime.h"
#include "schedules/coordinator.h"
#include "support/schedules/test_coordinator.h"
#include "support/shell/live_app.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::schedules {
namespace {

using zelvo::test::CoordinatorAnswer;
using zelvo::test::DropReply;
using zelvo::test::TestCoordinator;

// The same context is what the tool-call requests send and what a `Registered` reply carries back,
// so the registration cases compare the returned context against it.
const ScheduleToolContext kContext { .connection_id = "c-1", .run_id = "run-7" };
// The permit a `Permitted` reply carries: the authorize cases expect it handed back to the caller
// unchanged.
const ScheduledCallPermit kPermit {
    .attached_connector_ids = { "echo", "filesystem" }, .auto_approve = true, .read_only_access = true
};
// Sent by every `register_execution_context` call here, and compared against the coordinator's
// recorded request.
const ScheduleExecutionContext kExecution { .run_id = "run-7",
    .attached_connector_ids = { "echo", "filesystem" },
    .read_only_connector_ids = { "filesystem" },
    .auto_approve = false };

// Wraps a successful coordinator reply as the answer the test coordinator hands back for a
// request.
CoordinatorAnswer respond(CoordinatorResponse response)
{
    return Result<CoordinatorResponse>(std::move(response));
}
// Wraps a coordinator failure: the cases expect this text to reach the caller word for word as the
// error text.
CoordinatorAnswer refuse(std::string text)
{
    return Result<CoordinatorResponse>(fail(std::move(text)));
}

// One request, four outcomes: a permit, a refusal passed through, a reply of the wrong variant and
// a reply that never comes.
TEST(CoordinatorRequests, AuthorizeToolCallGetsThePermitOrTheCoordinatorsText)
{
    struct Case {
        const char* name;
        CoordinatorAnswer answer;
        std::optional<ScheduledCallPermit> permit; // else the error
        std::string error {};
    };
    const Case cases[] = {
        { .name = "permit", .answer = respond(Permitted { kPermit }), .permit = kPermit },
        { .name = "refusal",
            .answer = refuse("connector is not attached to this scheduled task"),
            .permit = std::nullopt,
            .error = "connector is not attached to this scheduled task" },
        { .name = "wrong reply kind",
            .answer = respond(Registered { kContext }),
            .permit = std::nullopt,
            .error = "unexpected scheduler response" },
        { .name = "reply dropped",
            .answer = DropReply {},
            .permit = std::nullopt,
            .error = "scheduler stopped before replying" },
    };
    // Each case gets a fresh coordinator, so the request count checked below starts from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler ignores the request and always gives the case's answer; capturing `c` by
        // reference is fine because the coordinator lives only for this iteration.
        TestCoordinator coordinator([&](const CoordinatorRequest&) { return c.answer; });
        // `block_on` drives the task to completion on this thread before the outcome is checked.
        auto outcome = core::block_on(authorize_tool_call(coordinator.handle(), kContext, "filesystem"));
        if (c.permit) {
            // gtest evaluates the streamed text only on failure, so `error()` is read only when
            // the outcome is unexpectedly empty.
            ASSERT_TRUE(outcome) << outcome.error().text();
            EXPECT_EQ(*outcome, *c.permit);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().text(), c.error);
        }
        // The coordinator saw exactly the one request, with the run's two texts and the connector.
        ASSERT_EQ(coordinator.requests().size(), 1u);
        // The request is recorded whether the reply is a permit, a refusal, the wrong kind or
        // dropped.
        EXPECT_EQ(coordinator.requests()[0],
            CoordinatorRequest(AuthorizeToolCall { .context = kContext, .connector_id = "filesystem" }));
    }
}

TEST(CoordinatorRequests, RegisterExecutionContextGetsTheRunsContextOrTheCoordinatorsText)
{
    struct Case {
        const char* name;
        CoordinatorAnswer answer;
        std::optional<ScheduleToolContext> context; // else the error
        std::string error {};
    };
    const Case cases[] = {
        { .name = "registered", .answer = respond(Registered { kContext }), .context = kContext },
        { .name = "refusal",
            .answer = refuse("read-only connectors must be attached to this scheduled task"),
            .context = std::nullopt,
            .error = "read-only connectors must be attached to this scheduled task" },
        { .name = "wrong reply kind",
            .answer = respond(Permitted { kPermit }),
            .context = std::nullopt,
            .error = "unexpected scheduler response" },
        { .name = "reply dropped",
            .answer = DropReply {},
            .context = std::nullopt,
            .error = "scheduler stopped before replying" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestCoordinator coordinator([&](const CoordinatorRequest&) { return c.answer; });
        // The wrong-kind case here answers with a `Permitted`, the mirror of the authorize test,
        // so each helper rejects the other's reply type.
        auto outcome = core::block_on(register_execution_context(coordinator.handle(), kExecution));
        if (c.context) {
            ASSERT_TRUE(outcome) << outcome.error().text();
            EXPECT_EQ(*outcome, *c.context);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().text(), c.error);
        }
        ASSERT_EQ(coordinator.requests().size(), 1u);
        EXPECT_EQ(coordinator.requests()[0], CoordinatorRequest(RegisterExecutionContext { kExecution }));
    }
}

TEST(CoordinatorRequests, AStoppedCoordinatorTakesNoRequest)
{
    // The stop signal is set: nothing is queued, though the task still reads.
    TestCoordinator stopping([](const CoordinatorRequest&) { return respond(Permitted { kPermit }); });
    // The stop flag is set before any request, so both helpers must fail without queueing
    // anything.
    stopping.handle()->stop.set(true);
    auto permit = core::block_on(authorize_tool_call(stopping.handle(), kContext, "echo"));
    ASSERT_FALSE(permit);
    EXPECT_EQ(permit.error().text(), "scheduler is stopped");
    auto registered = core::block_on(register_execution_context(stopping.handle(), kExecution));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().text(), "scheduler is stopped");
    // Nothing was queued, so the handler was never asked for an answer.
    EXPECT_TRUE(stopping.requests().empty());

    // The coordinator is gone: its queue is closed.
    auto gone = zelvo::test::gone_coordinator_handle();
    auto closed = core::block_on(authorize_tool_call(gone, kContext, "echo"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "scheduler is stopped");
    // A closed queue gives the same text as the stop flag but is marked with the `Closed` kind.
    EXPECT_EQ(closed.error().kind(), ErrorKind::Closed);
}

using PermitPromise = std::promise<Result<ScheduledCallPermit>>;

// Runs the request as a coroutine and publishes its result through a promise; the shared pointer
// keeps the promise alive for as long as the coroutine runs.
core::Task<void> authorize_into(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, std::shared_ptr<PermitPromise> outcome)
{
    auto permit = co_await authorize_tool_call(std::move(handle), kContext, "filesystem");
    outcome->set_value(std::move(permit));
}

// A permit request that finds the queue full waits for room, then arrives whole, in its turn, and is answered on
// its own reply.
TEST(CoordinatorRequests, APermitRequestThatFindsTheQueueFullWaitsForRoom)
{
    account::ActiveAccount active;
    // The test builds the handle over its own channel and keeps the receiver, so it plays the
    // coordinator by hand.
    auto [tx, rx] = core::make_channel<QueuedRequest>(kRequestQueueCapacity);
    auto handle = std::make_shared<ScheduleCoordinatorHandle>(tx, active.subscribe());
    std::vector<core::OneshotReceiver<Result<CoordinatorResponse>>> fillers;
    for (std::size_t i = 0; i < kRequestQueueCapacity; ++i) {
        auto [reply, answer] = core::make_oneshot<Result<CoordinatorResponse>>();
        // Each `try_send` must succeed until the queue holds exactly `kRequestQueueCapacity`
        // fillers; their receivers are kept in `fillers` until the test ends.
        ASSERT_TRUE(tx.try_send(QueuedRequest { std::nullopt, Pending { "filler" }, std::move(reply) }));
        fillers.push_back(std::move(answer));
    }
    // Started on this thread: its first stretch meets the full queue before spawn_here returns.
    auto outcome = std::make_shared<PermitPromise>();
    auto answered = outcome->get_future();
    // The coroutine's send finds no room, so it suspends inside `authorize_tool_call` rather than
    // failing.
    core::spawn_here(authorize_into(handle, outcome));

    // Taking the fillers one by one frees room; each one taken must still be a filler, so the
    // permit request was not slipped in ahead of them.
    for (std::size_t i = 0; i < kRequestQueueCapacity; ++i) {
        auto taken = rx.try_recv();
        // Both layers of the receive result must hold a value: the receive yielded something, and
        // that something is a request.
        ASSERT_TRUE(taken && *taken);
        EXPECT_TRUE(std::holds_alternative<Pending>((*taken)->request));
    }
    // The next entry must be the suspended request, sent once room appeared, with its context and
    // connector intact.
    auto taken = rx.try_recv();
    ASSERT_TRUE(taken && *taken);
    auto& request = **taken;
    EXPECT_EQ(
        request.request, CoordinatorRequest(AuthorizeToolCall { .context = kContext, .connector_id = "filesystem" }));
    // Answering on this request's own reply resumes the coroutine, which sets the promise that
    // `get()` waits on.
    request.reply.send(CoordinatorResponse(Permitted { kPermit }));
    auto permit = answered.get();
    ASSERT_TRUE(permit) << permit.error().text();
    EXPECT_EQ(*permit, kPermit);
}

// The product's coordinator over a running application: it answers through the application's active account,
// and after the exit's stop signal no request reaches it.
TEST(CoordinatorTask, AnswersUntilStopped)
{
    auto active = std::make_shared<account::ActiveAccount>();
    // The application's only state is an active account with nobody signed in.
    zelvo::test::LiveApp live({ .states = { active } });
    // The loader returns an empty store, but with no account signed in the coordinator refuses
    // before any store is needed.
    auto handle = spawn_schedule_coordinator(live.app(),
        [](const account::AccountId&) -> Result<ScheduleStore> { return ScheduleStore::empty("unused.json"); });

    auto permit = core::block_on(authorize_tool_call(handle, kContext, "echo"));
    ASSERT_FALSE(permit);
    EXPECT_EQ(permit.error().text(), "no account is signed in");

    // Stopping leaves the handle usable, but any later request fails with the stopped text.
    stop_schedule_coordinator(*handle);
    auto after_stop = core::block_on(register_execution_context(handle, kExecution));
    ASSERT_FALSE(after_stop);
    EXPECT_EQ(after_stop.error().text(), "scheduler is stopped");
}

} // namespace
} // namespace zelvo::schedules
