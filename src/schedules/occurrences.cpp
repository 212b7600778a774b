/*
 * Turns each schedule's compiled timing into due runs and next fire times. collect_due_runs works
 * on a copy of the store's snapshot. For every schedule, it lists occurrences in (checked_through,
 * now] through due_occurrences and adds a Pending run for each run id not yet present. It then
 * moves checked_through forward and commits the copy once at the end, so an error part way commits
 * nothing. next_fire and next_wakeup report when the next run is expected.
 */
#include "schedules/occurrences.h"

#include "schedules/compile.h"
#include "schedules/cron.h"
#include "schedules/rules.h"

#include <algorithm>

namespace zelvo::schedules {

namespace {

namespace chr = std::chrono;

ScheduleResult<Instant> next_of(const Recurrence& recurrence, const Instant& start, bool inclusive)
{
    auto found = next_occurrence(recurrence.cron, *recurrence.zone, start, inclusive);
    if (!found)
        return fail(recurrence_error(found.error()));
    return *found;
}

// The occurrences of one enabled schedule in (checked_through, now], ascending, as its policy keeps them.
ScheduleResult<std::vector<Instant>> due_occurrences(
    const ScheduleEntry& entry, const CompiledTiming& compiled, const Instant& now)
{
    const Instant& checked_through = entry.checked_through;
    const Instant window_start = now.plus(-kCatchUpWindow);
    const bool catch_up = entry.schedule.missed_run_policy == MissedRunPolicy::CatchUp;
    std::vector<Instant> found;

    if (const auto* once = std::get_if<Instant>(&compiled)) {
        // A one-off time counts once it is past checked_through and not after now. Only catch-up
        // also needs it within the window.
        if (checked_through < *once && *once <= now && (!catch_up || *once >= window_start))
            found.push_back(*once);
        return found;
    }

    const auto& recurrence = std::get<Recurrence>(compiled);
    if (!catch_up) {
        // Without catch-up only the latest occurrence at or before now counts, and any earlier
        // missed ones are dropped. Both bounds are first checked to lie in the evaluator's years.
        TRY(to_schedule_zone(checked_through, *recurrence.zone));
        TRY(to_schedule_zone(now, *recurrence.zone));
        auto latest = previous_occurrence(recurrence.cron, *recurrence.zone, now, true);
        if (!latest)
            return fail(recurrence_error(latest.error()));
        if (*latest > checked_through)
            found.push_back(*latest);
        return found;
    }

    TRY(to_schedule_zone(now, *recurrence.zone));
    // When checked_through is older than the window, the search starts at the window's start
    // inclusively, so an occurrence exactly there is found. Otherwise it starts strictly after
    // checked_through, so a run is not found twice.
    bool inclusive = checked_through < window_start;
    Instant from = inclusive ? window_start : checked_through;
    TRY(to_schedule_zone(from, *recurrence.zone));
    for (;;) {
        auto next = TRY(next_of(recurrence, from, inclusive));
        if (next > now)
            break;
        if (next >= window_start)
            found.push_back(next);
        // Later steps search strictly after the last find, so each occurrence is listed once.
        from = next;
        inclusive = false;
    }
    return found;
}

} // namespace

ScheduleResult<date::local_seconds> to_schedule_zone(const Instant& instant, const TimeZone& zone)
{
    auto local = zone.to_local(instant.seconds);
    auto year = chr::year_month_day { chr::floor<chr::days>(chr::sys_seconds { local.time_since_epoch() }) }.year();
    // The same years 1 to 4999 as the cron evaluator, so a search begun from a checked instant
    // starts inside its range.
    if (year < chr::year { 1 } || year > chr::year { 4999 })
        return fail(ScheduleError::validation(ValidationKind::DateOutOfRange));
    return local;
}

ScheduleResult<std::vector<QueuedRun>> collect_due_runs(ScheduleStore& store, const Instant& now)
{
    Snapshot next = store.state();
    std::vector<QueuedRun> created;
    for (auto& [id, entry] : next.schedules) {
        const auto& derived = store.derived().at(id).timing;
        // One schedule whose timing failed to compile ends the whole collection before anything is
        // committed.
        if (!derived)
            return fail(derived.error());
        const CompiledTiming& compiled = *derived;
        // The mark never moves checked_through backward, for example when now is earlier than it.
        // Disabled schedules are marked as well, so enabling one later brings no runs for the time
        // it was off.
        const Instant mark = std::max(entry.checked_through, now);
        if (entry.schedule.enabled && entry.checked_through < now) {
            auto occurrences = TRY(due_occurrences(entry, compiled, now));
            for (const Instant& occurrence : occurrences) {
                std::string run_id = make_run_id(id, entry.schedule.timing_revision, occurrence);
                // The id joins schedule, timing revision and occurrence, so an occurrence already
                // held as a run is not queued again.
                if (next.runs.contains(run_id))
                    continue;
                QueuedRun run { run_id, Occurrence { id, entry.schedule.timing_revision, occurrence }, false,
                    more_than_after(now, occurrence, kLatenessThreshold), RunStatus::Pending, now };
                next.runs.emplace(run_id, run);
                created.push_back(std::move(run));
            }
        }
        entry.checked_through = mark;
    }
    TRY(commit_snapshot(store, std::move(next)));
    sort_runs(created);
    return created;
}

ScheduleResult<std::optional<Instant>> next_wakeup(const ScheduleStore* store)
{
    // No store loaded means nothing to wake for.
    if (!store)
        return std::optional<Instant> {};
    return store->next_wakeup();
}

ScheduleResult<std::optional<Instant>> next_fire(
    const ScheduleEntry& entry, const ScheduleResult<CompiledTiming>& timing)
{
    std::optional<Instant> candidate;
    if (!timing)
        return fail(timing.error());
    if (!entry.schedule.enabled)
        return candidate;
    if (const auto* once = std::get_if<Instant>(&*timing)) {
        // A one-off time still counts only while it lies after checked_through; once collected, it
        // has no next fire.
        if (*once > entry.checked_through)
            candidate = *once;
    } else {
        const auto& recurrence = std::get<Recurrence>(*timing);
        TRY(to_schedule_zone(entry.checked_through, *recurrence.zone));
        // A recurrence's next fire is its first occurrence strictly after checked_through.
        candidate = TRY(next_of(recurrence, entry.checked_through, false));
    }
    return candidate;
}

} // namespace zelvo::schedules
