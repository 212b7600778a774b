#pragma once
// The schedules coordinator: one task per process that owns the per-account schedule store, follows the active
// account and answers requests sent with one-shot replies. Reached only through its handle.

#include "account/active_account.h"
#include "core/channel.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/watch.h"
#include "schedules/schedule_store.h"
#include "schedules/schedule_tool_context.h"
#include "shell/app.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::schedules {

// The loader of one account's store: "schedules.json" in the account's folder, read by load_schedule_store.
// Holds its own clone of the application handle. Called on the blocking pool.
ScheduleStoreLoader make_schedule_store_loader(shell::App app);

// What a scheduled run grants one tool call (the reply to an authorize-tool-call request).
struct ScheduledCallPermit {
    std::vector<std::string> attached_connector_ids;
    bool auto_approve { false }; // tools whose policy is "ask" run without asking
    bool read_only_access { false }; // the connector is attached read-only: only read_only tools may run
    bool operator==(const ScheduledCallPermit&) const = default;
};

// A scheduled run's execution context, as "register_schedule_execution_context" hands it over.
struct ScheduleExecutionContext {
    std::string run_id;
    std::vector<std::string> attached_connector_ids;
    std::vector<std::string> read_only_connector_ids;
    bool auto_approve { false };
    bool operator==(const ScheduleExecutionContext&) const = default;
};

// The requests the coordinator takes. Each is answered once, with the response of its own kind or with a refusal
// text (the error of the reply).
//   AuthorizeToolCall          -> Permitted
//   RegisterExecutionContext   -> Registered
struct AuthorizeToolCall {
    ScheduleToolContext context; // the connection id and run id the page passed with the call
    std::string connector_id;
    bool operator==(const AuthorizeToolCall&) const = default;
};
struct RegisterExecutionContext {
    ScheduleExecutionContext context;
    bool operator==(const RegisterExecutionContext&) const = default;
};
using CoordinatorRequest = std::variant<AuthorizeToolCall, RegisterExecutionContext>;

struct Registered {
    ScheduleToolContext context;
    bool operator==(const Registered&) const = default;
};
struct Permitted {
    ScheduledCallPermit permit;
    bool operator==(const Permitted&) const = default;
};
using CoordinatorResponse = std::variant<Registered, Permitted>;

// One request on the coordinator's queue and the one-shot on which it is answered.
struct QueuedRequest {
    CoordinatorRequest request;
    core::OneshotSender<Result<CoordinatorResponse>> reply;
};

// The texts of a request that got no answer, and of an answer of another kind than the request's.
inline constexpr std::string_view kSchedulerStopped = "scheduler is stopped";
inline constexpr std::string_view kSchedulerStoppedBeforeReplying = "scheduler stopped before replying";
inline constexpr std::string_view kUnexpectedSchedulerResponse = "unexpected scheduler response";

inline constexpr std::size_t kRequestQueueCapacity = 64;
inline constexpr std::chrono::seconds kCoordinatorTick { 30 };

struct ScheduleCoordinatorHandle {
    static constexpr std::string_view kStateName = "ScheduleCoordinatorHandle";

    ScheduleCoordinatorHandle(core::ChannelSender<QueuedRequest> sender, account::AccountObserver observer)
        : requests(std::move(sender))
        , account(std::move(observer))
    {
    }

    // Set to true at exit: wakes every watcher and asks the coordinator task to end. Never set back.
    core::Watch<bool> stop { false };
    core::ChannelSender<QueuedRequest> requests;
    account::AccountObserver account;
};

// Creates the request queue, the stop signal and the account subscriptions, spawns the coordinator task on the
// run time and returns at once. Never fails. `ActiveAccount` must be registered.
std::shared_ptr<ScheduleCoordinatorHandle> start_schedule_coordinator(shell::App app, ScheduleStoreLoader loader);

// The authorize-tool-call request for `connector_id` in the run of `context`: the permit, or the coordinator's
// refusal text; "scheduler is stopped" when the coordinator no longer takes requests, "scheduler stopped before
// replying" when its answer never comes, "unexpected scheduler response" for an answer of another kind.
core::Task<Result<ScheduledCallPermit>> authorize_tool_call(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, ScheduleToolContext context, std::string connector_id);

// The register-execution-context request: the run's ScheduleToolContext, or the texts above.
core::Task<Result<ScheduleToolContext>> register_execution_context(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, ScheduleExecutionContext context);

// Sends `request` on the handle's queue and waits for its one answer: the response, or the coordinator's refusal
// text unchanged. Fails with kSchedulerStopped when the stop signal is set or the coordinator no longer takes
// requests, and with kSchedulerStoppedBeforeReplying when the reply is dropped unanswered (both of kind Closed).
// Waits for room while the queue is full. Any thread; the handle is held until the answer arrives.
core::Task<Result<CoordinatorResponse>> request_coordinator(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, CoordinatorRequest request);

} // namespace zelvo::schedules
