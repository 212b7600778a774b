#pragma once
// The rules of one account's schedule store: replacing the schedule set (timing revisions, which time marks
// survive, which waiting runs are dropped), manual runs, the lifecycle of a run's status and the listings of
// pending and unsettled runs.
//
// `now` is the caller's reading of the wall clock (injected, never read here). Every change is built on copies
// and committed with commit_snapshot: a failed operation leaves the store and its file as they were.
// Threads: as the store, one operation at a time.

#include "schedules/instant.h"
#include "schedules/run_status.h"
#include "schedules/schedule.h"
#include "schedules/schedule_error.h"
#include "schedules/schedule_store.h"

#include <string_view>
#include <vector>

namespace zelvo::schedules {

// Makes `schedules` (in the web application's order) the complete schedule set, all or nothing. Errors, naming
// the first offending schedule in list order: compile_timing's, "duplicate schedule id: {}", and the
// timing-revision text for a lower revision or an equal one with a cadence change. Schedules left out are gone;
// their runs stay. Pending runs whose schedule is gone, disabled, of another revision or of a changed timing
// become skipped.
ScheduleResult<void> replace_schedules(
    ScheduleStore& store, const std::vector<Schedule>& schedules, const Instant& now);

// A manual run of an enabled schedule at `now` (its checked_through is not touched). The same occurrence asked
// for twice returns the existing run unchanged and writes nothing. A missing or disabled schedule gives
// "invalid schedule storage: schedule is missing or disabled".
ScheduleResult<QueuedRun> run_now(ScheduleStore& store, std::string_view schedule_id, const Instant& now);

// Whether a run may go from one status to the other (a same-status report is handled before this):
// pending -> accepted, skipped; accepted -> running, succeeded, failed, interrupted; running -> succeeded,
// failed, interrupted; the other statuses are final.
bool is_allowed_transition(RunStatus from, RunStatus to);

// Sets a run's status as the web application reports it. Same status: success, nothing written. Errors:
// "unknown run: {}", "invalid run transition from {} to {}".
ScheduleResult<void> report_run_status(
    ScheduleStore& store, std::string_view run_id, RunStatus status, const Instant& now);

// Copies of the pending runs, and of the accepted or running ones, by scheduled_for, then run id as bytes.
std::vector<QueuedRun> pending_runs(const ScheduleStore& store);
std::vector<QueuedRun> unsettled_runs(const ScheduleStore& store);

// Sorts runs by scheduled_for, then run id as bytes (stable).
void sort_runs(std::vector<QueuedRun>& runs);

} // namespace zelvo::schedules
