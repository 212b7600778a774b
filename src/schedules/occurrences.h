#pragma once
// When schedules fire and which runs exist because of it: the two calculations the coordinator makes on one
// account's store.
//
// collect_due_runs turns every occurrence that fell due since a schedule's checked_through into a pending run
// (once per occurrence: the run id is derived from it) and moves every mark to now, disabled schedules
// included; all on copies, committed once at the end (nothing written when nothing changed). Occurrences older
// than the catch-up window (7 days before now) make no run under catch_up; run_once makes one run at most, for
// the latest occurrence. A run is late when it is made more than 60 seconds after its scheduled time.
//
// next_wakeup gives the earliest instant at which an enabled schedule fires after its mark (possibly already
// past, for a "once" schedule not checked yet).
//
// `now` is injected. Threads: as the store, one operation at a time.

#include "schedules/compile.h"
#include "schedules/instant.h"
#include "schedules/schedule.h"
#include "schedules/schedule_error.h"
#include "schedules/schedule_store.h"
#include "schedules/time_zone.h"

#include <chrono>
#include <optional>
#include <vector>

namespace zelvo::schedules {

inline constexpr std::chrono::seconds kCatchUpWindow { 604'800 };
inline constexpr std::chrono::seconds kLatenessThreshold { 60 };

// The instant's wall-clock time in the zone, or "date is outside the supported range" when its local year is
// below 1 or above 4999.
ScheduleResult<date::local_seconds> to_schedule_zone(const Instant& instant, const TimeZone& zone);

// The runs created by this check, by scheduled_for then run id; a failure commits nothing.
ScheduleResult<std::vector<QueuedRun>> collect_due_runs(ScheduleStore& store, const Instant& now);

// The next instant to check at; none with no store, or when no enabled schedule fires again. The store keeps it
// (ScheduleStore::next_wakeup), so this costs nothing that grows with the schedules.
ScheduleResult<std::optional<Instant>> next_wakeup(const ScheduleStore* store);

// The first instant after the entry's checked_through at which it fires, given its compiled `timing`: the
// timing's failure first; none when the schedule is disabled or its "once" instant is not after the mark.
ScheduleResult<std::optional<Instant>> next_fire(
    const ScheduleEntry& entry, const ScheduleResult<CompiledTiming>& timing);

} // namespace zelvo::schedules
