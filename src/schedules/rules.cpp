/*
 * Each operation reads the store's maps, builds a changed copy and passes it to commit_snapshot
 * once, so nothing is written before that call. replace_schedules first rebuilds the schedule map,
 * then judges each pending run against both the old map and the new one. run_now and
 * report_run_status copy the whole state and change one run. The listings filter copies through
 * runs_where and order them with sort_runs.
 */
#include "schedules/rules.h"

#include "schedules/compile.h"

#include <algorithm>

namespace zelvo::schedules {

namespace {

std::vector<QueuedRun> runs_where(const ScheduleStore& store, bool (*keep)(RunStatus))
{
    std::vector<QueuedRun> out;
    for (const auto& [id, run] : store.runs())
        if (keep(run.status))
            out.push_back(run);
    sort_runs(out);
    return out;
}

} // namespace

void sort_runs(std::vector<QueuedRun>& runs)
{
    // Instants decide first. Only runs at the same instant are ordered by run id, and full ties
    // keep their incoming order.
    std::stable_sort(runs.begin(), runs.end(), [](const QueuedRun& a, const QueuedRun& b) {
        if (a.occurrence.scheduled_for != b.occurrence.scheduled_for)
            return a.occurrence.scheduled_for < b.occurrence.scheduled_for;
        return a.run_id < b.run_id;
    });
}

ScheduleResult<void> replace_schedules(ScheduleStore& store, const std::vector<Schedule>& schedules, const Instant& now)
{
    const ScheduleMap& current = store.schedules();
    ScheduleMap next;
    for (const Schedule& schedule : schedules) {
        // Compilation is checked before the duplicate test, so a repeated id that also fails to
        // compile reports the compile error.
        TRY(compile_timing(schedule));
        if (next.contains(schedule.id))
            return fail(ScheduleError::duplicate_id(schedule.id));
        // A newly added schedule starts its mark at now, so its past occurrences never become
        // runs.
        Instant checked_through = now;
        if (auto stored = current.find(schedule.id); stored != current.end()) {
            const Schedule& old = stored->second.schedule;
            // A lower revision always fails. An equal revision may change only what
            // is_cadence_change ignores, such as a recurring timing's zone. Example: with stored
            // revision 3 at daily 07:00, sending revision 3 at daily 08:00 fails, while revision 4
            // passes.
            if (schedule.timing_revision < old.timing_revision
                || (schedule.timing_revision == old.timing_revision && is_cadence_change(old.timing, schedule.timing)))
                return fail(ScheduleError::timing_revision(schedule.id));
            // The mark is kept only when revision and timing are equal and the schedule was and
            // stays enabled. Otherwise, re-enabling included, it jumps to now, so time spent
            // disabled or under the old timing is never caught up. The max keeps a later mark:
            // mark 10:00 with now 09:55 stays 10:00.
            bool unchanged = schedule.timing_revision == old.timing_revision && schedule.timing == old.timing
                && old.enabled && schedule.enabled;
            checked_through
                = unchanged ? stored->second.checked_through : std::max(stored->second.checked_through, now);
        }
        next.emplace(schedule.id, ScheduleEntry { schedule, checked_through });
    }

    RunMap runs = store.runs();
    for (auto& [id, run] : runs) {
        if (run.status != RunStatus::Pending)
            continue;
        auto schedule = next.find(run.occurrence.schedule_id);
        auto stored = current.find(run.occurrence.schedule_id);
        // A pending run is skipped when its schedule was removed, disabled or given another
        // revision. It is also skipped when the stored timing differs from the new one, which
        // catches a zone-only change under the same revision. A schedule absent from the old map
        // passes the timing test.
        bool keep = schedule != next.end() && schedule->second.schedule.enabled
            && schedule->second.schedule.timing_revision == run.occurrence.timing_revision
            && (stored == current.end() || stored->second.schedule.timing == schedule->second.schedule.timing);
        if (!keep) {
            run.status = RunStatus::Skipped;
            run.updated_at = std::max(run.updated_at, now);
        }
    }
    return commit_snapshot(store, Snapshot { store.version(), std::move(next), std::move(runs) });
}

ScheduleResult<QueuedRun> run_now(ScheduleStore& store, std::string_view schedule_id, const Instant& now)
{
    auto entry = store.schedules().find(std::string(schedule_id));
    if (entry == store.schedules().end() || !entry->second.schedule.enabled)
        return fail(ScheduleError::invalid_storage(kScheduleMissingOrDisabled));
    const Schedule& schedule = entry->second.schedule;
    // The run id depends only on schedule, revision and now. A second call at the same instant
    // therefore returns the stored run whatever its status, even one made by collect_due_runs with
    // manual false.
    Occurrence occurrence { schedule.id, schedule.timing_revision, now };
    std::string run_id = make_run_id(schedule.id, schedule.timing_revision, now);
    if (auto existing = store.runs().find(run_id); existing != store.runs().end())
        return existing->second;
    QueuedRun run { run_id, std::move(occurrence), true, false, RunStatus::Pending, now };
    Snapshot next = store.state();
    next.runs.emplace(run_id, run);
    TRY(commit_snapshot(store, std::move(next)));
    return run;
}

bool is_allowed_transition(RunStatus from, RunStatus to)
{
    switch (from) {
    case RunStatus::Pending:
        return to == RunStatus::Accepted || to == RunStatus::Skipped;
    case RunStatus::Accepted:
        return to == RunStatus::Running || to == RunStatus::Succeeded || to == RunStatus::Failed
            || to == RunStatus::Interrupted;
    case RunStatus::Running:
        return to == RunStatus::Succeeded || to == RunStatus::Failed || to == RunStatus::Interrupted;
    case RunStatus::Succeeded:
    case RunStatus::Failed:
    case RunStatus::Interrupted:
    case RunStatus::Skipped:
        return false;
    }
    // Reached only for a value outside the seven enumerators, which is refused.
    return false;
}

ScheduleResult<void> report_run_status(
    ScheduleStore& store, std::string_view run_id, RunStatus status, const Instant& now)
{
    auto found = store.runs().find(std::string(run_id));
    if (found == store.runs().end())
        return fail(ScheduleError::unknown_run(std::string(run_id)));
    const QueuedRun& run = found->second;
    // This check comes before the table, so repeating a final status such as succeeded returns
    // success without a write.
    if (run.status == status)
        return {};
    if (!is_allowed_transition(run.status, status))
        return fail(ScheduleError::invalid_transition(run.status, status));
    Snapshot next = store.state();
    QueuedRun& changed = next.runs.at(run.run_id);
    changed.status = status;
    changed.updated_at = std::max(changed.updated_at, now);
    return commit_snapshot(store, std::move(next));
}

std::vector<QueuedRun> pending_runs(const ScheduleStore& store)
{
    return runs_where(store, [](RunStatus status) { return status == RunStatus::Pending; });
}

std::vector<QueuedRun> unsettled_runs(const ScheduleStore& store)
{
    return runs_where(
        store, [](RunStatus status) { return status == RunStatus::Accepted || status == RunStatus::Running; });
}

} // namespace zelvo::schedules
