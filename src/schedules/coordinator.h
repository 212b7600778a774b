#pragma once
// The schedules coordinator: one task per process that owns the per-account schedule store, follows the active
// account and answers requests sent with one-shot replies. Reached only through its handle.

#include "account/active_account.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/watch.h"
#include "schedules/run_status.h"
#include "schedules/schedule.h"
#include "schedules/schedule_store.h"
#include "schedules/schedule_tool_context.h"
#include "shell/app.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// The requests the coordinator takes, in their fixed order. Each is answered once, with the response of its own
// kind or with a refusal text (the error of the reply).
//   AuthorizeToolCall          -> Permitted      (invoke_tool, for a call with a schedule context)
//   Connect                    -> Connected      (schedule_connect)
//   Replace                    -> Done           (schedule_replace)
//   RunNow                     -> Run            (schedule_run_now)
//   Pending, Unsettled         -> Runs           (schedule_pending, schedule_unsettled)
//   ReportStatus               -> Done           (schedule_report_status)
//   RegisterExecutionContext   -> Registered     (register_schedule_execution_context)
// Queued answers the coordinator's own checks only.
struct AuthorizeToolCall {
    ScheduleToolContext context; // the connection id and run id the page passed with the call
    std::string connector_id;
    bool operator==(const AuthorizeToolCall&) const = default;
};
struct Connect {
    account::AccountId account_id;
    std::uint32_t protocol_version { 0 };
    bool operator==(const Connect&) const = default;
};
struct Replace {
    std::string connection_id;
    std::vector<Schedule> schedules;
    bool operator==(const Replace&) const = default;
};
struct RunNow {
    std::string connection_id;
    std::string schedule_id;
    bool operator==(const RunNow&) const = default;
};
struct Pending {
    std::string connection_id;
    bool operator==(const Pending&) const = default;
};
struct Unsettled {
    std::string connection_id;
    bool operator==(const Unsettled&) const = default;
};
struct ReportStatus {
    std::string connection_id;
    std::string run_id;
    RunStatus status { RunStatus::Pending };
    bool operator==(const ReportStatus&) const = default;
};
struct RegisterExecutionContext {
    ScheduleExecutionContext context;
    bool operator==(const RegisterExecutionContext&) const = default;
};
using CoordinatorRequest = std::variant<AuthorizeToolCall, Connect, Replace, RunNow, Pending, Unsettled, ReportStatus,
    RegisterExecutionContext>;

struct Registered {
    ScheduleToolContext context;
    bool operator==(const Registered&) const = default;
};
struct Permitted {
    ScheduledCallPermit permit;
    bool operator==(const Permitted&) const = default;
};
struct Connected {
    std::string connection_id;
    std::uint32_t protocol_version { 0 };
    bool operator==(const Connected&) const = default;
};
struct Runs {
    std::vector<QueuedRun> runs;
    bool operator==(const Runs&) const = default;
};
struct Run {
    QueuedRun run;
    bool operator==(const Run&) const = default;
};
struct Done {
    bool operator==(const Done&) const = default;
};
struct Queued {
    std::size_t count { 0 };
    bool operator==(const Queued&) const = default;
};
using CoordinatorResponse = std::variant<Registered, Permitted, Connected, Runs, Run, Done, Queued>;

// The only protocol version Connect accepts, and the one Connected reports.
inline constexpr std::uint32_t kScheduleBridgeProtocolVersion = 1;

// One request on the coordinator's queue: the active account when it was sent (none without one), the request
// and the one-shot on which it is answered.
struct QueuedRequest {
    std::optional<account::AccountId> account;
    CoordinatorRequest request;
    core::OneshotSender<Result<CoordinatorResponse>> reply;
};

// The texts of a request that got no answer, and of an answer of another kind than the request's.
inline constexpr std::string_view kSchedulerStopped = "scheduler is stopped";
inline constexpr std::string_view kSchedulerStoppedBeforeReplying = "scheduler stopped before replying";
inline constexpr std::string_view kUnexpectedSchedulerResponse = "unexpected scheduler response";

// The bound of the request queue (senders wait while it is full) and the longest time between two checks of the
// store: also the wait after a failed check and while no store is loaded. Tests run the coordinator on a fake
// clock, so neither is ever waited for in real time.
inline constexpr std::size_t kRequestQueueCapacity = 64;
inline constexpr std::chrono::seconds kCoordinatorTick { 30 };

struct ScheduleCoordinatorHandle {
    static constexpr std::string_view kStateName = "ScheduleCoordinatorHandle";

    ScheduleCoordinatorHandle(core::ChannelSender<QueuedRequest> sender, account::AccountObserver observer)
        : requests(std::move(sender))
        , account(std::move(observer))
    {
    }
    ScheduleCoordinatorHandle(const ScheduleCoordinatorHandle&) = delete;
    ScheduleCoordinatorHandle& operator=(const ScheduleCoordinatorHandle&) = delete;
    // A handle thrown away stops its task: the stop signal is set before the senders are released.
    ~ScheduleCoordinatorHandle() { stop.set(true); }

    // Set to true at exit: wakes every watcher and asks the coordinator task to end. Never set back.
    core::Watch<bool> stop { false };
    core::ChannelSender<QueuedRequest> requests;
    // Read (never marked seen) for the account snapshot of each request.
    account::AccountObserver account;
};

// Tells the page that runs wait for the connection `connection_id`. The product's form emits
// "schedules:work_available" (app_config/event_names.h) {"connectionId"} to the main web view only. Called on the
// coordinator task; an error is logged and ignored.
using WorkNotifier = std::function<Result<void>(const std::string& connection_id)>;

// What the coordinator task runs on besides its handle. `clock` outlives the task.
struct CoordinatorSetup {
    ScheduleStoreLoader loader;
    WorkNotifier notify;
    const core::Clock* clock { nullptr };
    std::chrono::seconds recheck_interval { kCoordinatorTick };
};

// Creates the stop signal (false), the request queue (kRequestQueueCapacity) and the account subscriptions of the
// task and of the handle, spawns the coordinator task on the run time and returns at once. Never fails.
std::shared_ptr<ScheduleCoordinatorHandle> spawn_coordinator(
    const account::ActiveAccount& active, CoordinatorSetup setup);

// The product's coordinator: `ActiveAccount` must be registered; notices go to the main web view through the
// application and timers run on the system clock.
std::shared_ptr<ScheduleCoordinatorHandle> spawn_schedule_coordinator(shell::App app, ScheduleStoreLoader loader);

// Sets the stop signal (the exit handler's call): the task ends at its next look, without being waited for;
// requests still queued are answered "scheduler stopped before replying", later ones "scheduler is stopped".
void stop_schedule_coordinator(ScheduleCoordinatorHandle& handle);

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
