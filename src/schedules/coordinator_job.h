#pragma once
// One unit of the coordinator's work: a check of the store or the handling of one request, run on the blocking
// pool (in place when it touches no file) with the coordinator's whole state moved in and handed back. The coordinator
// task runs one job at a time, so the state has no lock: whoever holds it is the only one touching it.

#include "account/active_account.h"
#include "core/clock.h"
#include "core/result.h"
#include "schedules/coordinator.h"
#include "schedules/schedule_store.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelvo::schedules {

// The log target of the coordinator and its job.
inline constexpr std::string_view kCoordinatorLogTarget = "zelvo_lib::schedules::coordinator";

// Everything the coordinator knows about the active account's scheduled tasks.
struct CoordinatorState {
    // The account whose store is loaded and that store; both present or both absent.
    ScheduleStoreSlot slot;
    // The page's one schedule connection (opened with protocol version 1), if any.
    std::optional<std::string> connection_id;
    // What each accepted or running run may use, by run id. Lives only as long as the connection.
    std::unordered_map<std::string, ScheduleExecutionContext> execution_contexts;
    ScheduleStoreLoader loader;
};

// A request as a job sees it: the account snapshot taken when it was sent, and the request.
struct JobRequest {
    std::optional<account::AccountId> account;
    CoordinatorRequest request;
};

struct CoordinatorJob {
    CoordinatorState state;
    std::optional<JobRequest> message; // none: a check of the store
    std::chrono::seconds recheck_interval { kCoordinatorTick };
    std::chrono::steady_clock::time_point deadline; // the coordinator's current one
    account::AccountObserver account; // a copy of the coordinator's; read, never awaited
    const core::Clock* clock { nullptr }; // monotonic deadlines and the UTC time of the store operations
};

struct CoordinatorJobOutcome {
    CoordinatorState state;
    Result<CoordinatorResponse> reply;
    std::chrono::steady_clock::time_point next_deadline;
    std::optional<std::string> notify; // the connection to tell that runs are pending
    std::optional<account::AccountId> job_account; // the active account when the job started
};

// Resets the state when `active` is not the account whose store it holds: the store, the connection and every
// execution context go (a change of account ends the connection and every permission).
void follow_active_account(CoordinatorState& state, const std::optional<account::AccountId>& active);

// Whether `job` touches no file, so that it may run on the coordinator task itself: an authorize-tool-call request
// sent while the store of its account snapshot is loaded. Whatever the active account is when the job runs, such
// a job either finds that store (the account is the snapshot's) or is refused before any store is looked for.
bool job_runs_in_memory(const CoordinatorJob& job);

// Runs one job to its end. A check collects the active account's due runs (Queued with their number); a request
// is answered after the common pre-checks (account snapshot, an active account, then the kind's own checks).
// Never throws on purpose; the blocking pool (or the coordinator, for a job run in place) turns anything that escapes
// into an error the coordinator treats as its own end. Blocking: file reads and writes of the store.
CoordinatorJobOutcome run_coordinator_job(CoordinatorJob job);

// The texts of the coordinator's refusals.
inline constexpr std::string_view kContextChanged = "schedule context changed; reconnect";
inline constexpr std::string_view kNoAccount = "no account is signed in";
inline constexpr std::string_view kUnsupportedProtocol = "unsupported schedule bridge protocol";
inline constexpr std::string_view kAccountMismatch = "schedule account does not match the active account";
inline constexpr std::string_view kConnectionExpired = "schedule connection expired; reconnect";
inline constexpr std::string_view kReadOnlyNotAttached = "read-only connectors must be attached to this scheduled task";
inline constexpr std::string_view kRunNotActive = "schedule run is not accepted or running";
inline constexpr std::string_view kAlreadyRegistered = "schedule execution permissions already registered";
inline constexpr std::string_view kNotRegistered = "schedule execution permissions are not registered";
inline constexpr std::string_view kConnectorNotAttached = "connector is not attached to this scheduled task";

} // namespace zelvo::schedules
