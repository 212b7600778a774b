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
#include <vector>

namespace zelvo::schedules {

// The loader of one account's store: "schedules.json" in the account's folder, read by load_schedule_store.
// Holds its own clone of the application handle. Called on the blocking pool.
ScheduleStoreLoader make_schedule_store_loader(shell::App app);

// One request to the coordinator and the one-shot on which it is answered.
struct CoordinatorRequest {
    std::string kind; // "connect", "replace", "run_now", "pending", "unsettled", "report_status", ...
    core::Json payload;
    core::OneshotSender<Result<core::Json>> reply;
};

inline constexpr std::size_t kRequestQueueCapacity = 64;
inline constexpr std::chrono::seconds kCoordinatorTick { 30 };

struct ScheduleCoordinatorHandle {
    static constexpr std::string_view kStateName = "ScheduleCoordinatorHandle";

    ScheduleCoordinatorHandle(core::ChannelSender<CoordinatorRequest> sender, account::AccountObserver observer)
        : requests(std::move(sender))
        , account(std::move(observer))
    {
    }

    // Set to true at exit: wakes every watcher and asks the coordinator task to end. Never set back.
    core::Watch<bool> stop { false };
    core::ChannelSender<CoordinatorRequest> requests;
    account::AccountObserver account;
};

// Creates the request queue, the stop signal and the account subscriptions, spawns the coordinator task on the
// run time and returns at once. Never fails. `ActiveAccount` must be registered.
std::shared_ptr<ScheduleCoordinatorHandle> start_schedule_coordinator(shell::App app, ScheduleStoreLoader loader);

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

// The authorize-tool-call request for `connector_id` in the run of `context`: the permit, or the coordinator's
// refusal text; "scheduler is stopped" when the coordinator no longer takes requests, "scheduler stopped before
// replying" when its answer never comes, "unexpected scheduler response" for an answer of another kind.
core::Task<Result<ScheduledCallPermit>> authorize_tool_call(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, ScheduleToolContext context, std::string connector_id);

// The register-execution-context request: the run's ScheduleToolContext, or the texts above.
core::Task<Result<ScheduleToolContext>> register_execution_context(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, ScheduleExecutionContext context);

// Sends one request and waits for its answer. Fails when the coordinator is gone.
core::Task<Result<core::Json>> request_coordinator(const shell::App& app, std::string kind, core::Json payload);

} // namespace zelvo::schedules
