#pragma once
// Validation of a schedule and its compiled timing: the single instant of a "once" timing, or the recurrence of
// the other kinds (a cron expression and the time zone it is evaluated in).
//
// Pure; safe from any thread.

#include "schedules/cron.h"
#include "schedules/instant.h"
#include "schedules/schedule.h"
#include "schedules/schedule_error.h"
#include "schedules/time_zone.h"

#include <string>
#include <variant>

namespace zelvo::schedules {

struct Recurrence {
    std::string expression; // the cron text, e.g. "0 30 18 * * 1,5"
    CronExpression cron;
    const TimeZone* zone { nullptr }; // never null; zones live until the process ends
};

using CompiledTiming = std::variant<Instant, Recurrence>;

// Checks, in this order, the first failure winning: the id without its leading and trailing Unicode white
// space is not empty; "once" needs nothing more; weekly days are a non-empty list of unique values 1 to 7,
// monthly days of unique values 1 to 31; the time is exactly "HH:MM" (00:00 to 23:59); the time zone is a
// database name; the cron expression parses.
ScheduleResult<CompiledTiming> compile_timing(const Schedule& schedule);

// The evaluator's failure as a schedule error: "date is outside the supported range" for its search limit,
// else "recurrence calculation failed: {}".
ScheduleError recurrence_error(const CronFailure& failure);

} // namespace zelvo::schedules
