#pragma once
// The records of the scheduled tasks: one schedule's timing as the web application hands it over, the identity
// of an occurrence, a run record and a stored schedule, with their JSON forms, the timing rules (equality,
// cadence change) and the identity of a run.
//
// JSON: fixed records are written with their members in declaration order; on reading, members may come in any
// order and unknown members are skipped. Readers return errors of kind Json with the reader's short message
// ("missing member `id`", "member `timing`: unknown variant `hourly`, expected one of ..."). Records are read
// only in their object form.
//
// Pure values and functions: safe from any thread.

#include "core/json.h"
#include "core/result.h"
#include "schedules/instant.h"
#include "schedules/run_status.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zelvo::schedules {

// A single occurrence at `at` (read in any offset, held and written in UTC).
struct OnceTiming {
    Instant at;
    bool operator==(const OnceTiming&) const = default;
};
// Every day at `time` ("HH:MM") local time in `timezone` (an IANA name).
struct DailyTiming {
    std::string time;
    std::string timezone;
    bool operator==(const DailyTiming&) const = default;
};
// On the listed ISO weekdays (1 = Monday ... 7 = Sunday), kept in the order given.
struct WeeklyTiming {
    std::vector<std::uint8_t> days;
    std::string time;
    std::string timezone;
    bool operator==(const WeeklyTiming&) const = default;
};
// On the listed days of the month (1 to 31), kept in the order given.
struct MonthlyTiming {
    std::vector<std::uint8_t> days;
    std::string time;
    std::string timezone;
    bool operator==(const MonthlyTiming&) const = default;
};

// When a task fires. Equal timings are of the same kind with equal fields: the same instant, equal texts, equal
// day lists (same values in the same order).
using Timing = std::variant<OnceTiming, DailyTiming, WeeklyTiming, MonthlyTiming>;

// Whether going from one timing to the other changes the cadence: any difference but the time zone alone of two
// recurring timings of one kind. A change of kind, `at`, `time` or `days` (a reordering included) is one.
bool is_cadence_change(const Timing& from, const Timing& to);

// The time zone name of a recurring timing; nullptr for "once".
const std::string* timing_zone(const Timing& timing);

enum class MissedRunPolicy { CatchUp, RunOnce }; // "catch_up", "run_once"

// One scheduled task's timing, as the web application sends it and as it is stored.
struct Schedule {
    std::string id; // stored exactly as given (not trimmed)
    std::uint64_t timing_revision { 0 };
    bool enabled { false };
    Timing timing;
    MissedRunPolicy missed_run_policy { MissedRunPolicy::CatchUp };
    bool operator==(const Schedule&) const = default;
};

// The identity of one planned firing.
struct Occurrence {
    std::string schedule_id;
    std::uint64_t timing_revision { 0 };
    Instant scheduled_for;
    bool operator==(const Occurrence&) const = default;
};

// One run record.
struct QueuedRun {
    std::string run_id; // make_run_id of the occurrence
    Occurrence occurrence;
    bool manual { false }; // made by run_now
    bool late { false }; // made more than 60 seconds after its scheduled time
    RunStatus status { RunStatus::Pending };
    Instant updated_at; // the last change; never moves backwards
    bool operator==(const QueuedRun&) const = default;
};

// One stored schedule with the instant up to which its occurrences have been examined.
struct ScheduleEntry {
    Schedule schedule;
    Instant checked_through;
    bool operator==(const ScheduleEntry&) const = default;
};

// The identity of a run: "{byte length of the id}:{id}:{revision}:{scheduled_for with +00:00}", e.g.
// "12:daily-digest:3:2026-03-01T07:00:00+00:00". The length prefix keeps ids holding a colon unambiguous.
std::string make_run_id(std::string_view schedule_id, std::uint64_t timing_revision, const Instant& scheduled_for);

// JSON forms. Timing: an object tagged by "kind" ("once", "daily", "weekly", "monthly"; written first, read
// from anywhere in the object), then "at", or "time" and "timezone", or "days", "time" and "timezone".
core::Json timing_to_json(const Timing& timing);
Result<Timing> timing_from_json(const core::Json& value);
std::string_view missed_run_policy_name(MissedRunPolicy policy);
Result<MissedRunPolicy> missed_run_policy_from_json(const core::Json& value);
// "id", "timing_revision", "enabled", "timing", "missed_run_policy"; all five required.
core::Json schedule_to_json(const Schedule& schedule);
Result<Schedule> schedule_from_json(const core::Json& value);
// "schedule_id", "timing_revision", "scheduled_for".
core::Json occurrence_to_json(const Occurrence& occurrence);
Result<Occurrence> occurrence_from_json(const core::Json& value);
// "run_id", "occurrence", "manual", "late", "status", "updated_at".
core::Json queued_run_to_json(const QueuedRun& run);
Result<QueuedRun> queued_run_from_json(const core::Json& value);
// "schedule", "checked_through".
core::Json schedule_entry_to_json(const ScheduleEntry& entry);
Result<ScheduleEntry> schedule_entry_from_json(const core::Json& value);

// Number readers of these records: a JSON integer written without fraction or exponent, within the type's range.
Result<std::uint64_t> read_u64(const core::Json& value);
Result<std::uint8_t> read_u8(const core::Json& value);

} // namespace zelvo::schedules
