/*
 * Turns schedule records into JSON and back, and holds the timing comparison and run-id format
 * that the store rules rely on. Each writer has a matching reader that checks for an object, then
 * reads required members one at a time with TRY. The first missing or malformed member, in reading
 * order, is therefore the one reported. Nested records reuse each other's readers, and every
 * number goes through read_unsigned, so range and type errors share one message form.
 */
#include "schedules/schedule.h"

#include "core/json_read.h"

#include <array>
#include <limits>

namespace zelvo::schedules {

namespace {

// Indexed by Timing's variant index and by MissedRunPolicy's enumerator value, so the order must
// follow those declarations.
constexpr std::array<std::string_view, 4> kTimingKinds = { "once", "daily", "weekly", "monthly" };
constexpr std::array<std::string_view, 2> kPolicies = { "catch_up", "run_once" };

// An unsigned value is checked only against max. A signed integer must also be non-negative. A
// non-number gets the shared type error naming its type. Example for read_u8: 256 and -1 both
// reach the final message with "a whole number from 0 to 255".
Result<std::uint64_t> read_unsigned(const core::Json& value, std::uint64_t max, std::string_view expected)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= max)
            return number;
    } else if (value.is_number_integer()) {
        // Parsed integers without a minus sign are unsigned; a signed one is kept only when built in code.
        auto number = value.get<std::int64_t>();
        if (number >= 0 && static_cast<std::uint64_t>(number) <= max)
            return static_cast<std::uint64_t>(number);
    } else if (!value.is_number()) {
        return fail(core::json_type_error(expected, value));
    }
    // Out of range, or written with a fraction or exponent: the message shows the number as written back.
    return fail(Error(ErrorKind::Json, "expected " + std::string(expected) + ", got " + value.dump()));
}

core::Json days_to_json(const std::vector<std::uint8_t>& days)
{
    core::Json list = core::Json::array();
    for (auto day : days)
        list.push_back(day);
    return list;
}

template <typename Recurring> Result<Recurring> read_recurring(const core::Json& value, bool with_days)
{
    Recurring timing;
    // The requires test removes the days read at compile time for DailyTiming, which has no days
    // member; with_days adds a run-time switch on top. Day values are checked here only against 0
    // to 255, and missing members are reported in the order days, time, timezone.
    if constexpr (requires { timing.days; }) {
        if (with_days)
            timing.days = TRY(core::read_required_member(
                value, "days", [](const core::Json& list) { return core::read_list(list, read_u8); }));
    }
    timing.time = TRY(core::read_required_member(value, "time", core::read_string));
    timing.timezone = TRY(core::read_required_member(value, "timezone", core::read_string));
    return timing;
}

} // namespace

Result<std::uint64_t> read_u64(const core::Json& value)
{
    return read_unsigned(
        value, std::numeric_limits<std::uint64_t>::max(), "a whole number from 0 to 18446744073709551615");
}

Result<std::uint8_t> read_u8(const core::Json& value)
{
    auto number = TRY(read_unsigned(value, 255, "a whole number from 0 to 255"));
    return static_cast<std::uint8_t>(number);
}

bool is_cadence_change(const Timing& from, const Timing& to)
{
    // Different alternatives are always a change, and this test makes std::get<T>(to) below safe.
    if (from.index() != to.index())
        return true;
    return std::visit(
        [&](const auto& old_timing) -> bool {
            using T = std::decay_t<decltype(old_timing)>;
            const auto& new_timing = std::get<T>(to);
            // The zone is never compared, so daily 07:00 in one zone to daily 07:00 in another is
            // not a cadence change. Days compare as ordered vectors, so [1,3] to [3,1] is a
            // change.
            if constexpr (std::is_same_v<T, OnceTiming>)
                return old_timing.at != new_timing.at;
            else if constexpr (std::is_same_v<T, DailyTiming>)
                return old_timing.time != new_timing.time;
            else
                return old_timing.days != new_timing.days || old_timing.time != new_timing.time;
        },
        from);
}

// The pointer refers into the given timing and is valid only while that timing lives.
const std::string* timing_zone(const Timing& timing)
{
    return std::visit(
        [](const auto& t) -> const std::string* {
            if constexpr (std::is_same_v<std::decay_t<decltype(t)>, OnceTiming>)
                return nullptr;
            else
                return &t.timezone;
        },
        timing);
}

std::string make_run_id(std::string_view schedule_id, std::uint64_t timing_revision, const Instant& scheduled_for)
{
    // The prefix counts the bytes of schedule_id, not characters. The instant always uses the
    // Offset suffix, independent of format_instant's default. run_now finds an existing run only
    // if the same occurrence yields the same text, so changing any part of this format makes new
    // ids miss stored runs.
    std::string id = std::to_string(schedule_id.size());
    id.push_back(':');
    id.append(schedule_id);
    id.push_back(':');
    id.append(std::to_string(timing_revision));
    id.push_back(':');
    id.append(format_instant(scheduled_for, UtcSuffix::Offset));
    return id;
}

core::Json timing_to_json(const Timing& timing)
{
    core::Json out = core::Json::object();
    // The kind name comes from the variant index through kTimingKinds. Days are written only for
    // weekly and monthly timings.
    out["kind"] = kTimingKinds[timing.index()];
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, OnceTiming>) {
                out["at"] = format_instant(t.at);
            } else {
                if constexpr (!std::is_same_v<T, DailyTiming>)
                    out["days"] = days_to_json(t.days);
                out["time"] = t.time;
                out["timezone"] = t.timezone;
            }
        },
        timing);
    return out;
}

Result<Timing> timing_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    auto kind = TRY(core::read_required_member(value, "kind", core::read_string));
    // Each kind reads only its own members; any others present are not read.
    if (kind == "once")
        return Timing(OnceTiming { TRY(core::read_required_member(value, "at", read_instant)) });
    if (kind == "daily")
        return Timing(TRY(read_recurring<DailyTiming>(value, false)));
    if (kind == "weekly")
        return Timing(TRY(read_recurring<WeeklyTiming>(value, true)));
    if (kind == "monthly")
        return Timing(TRY(read_recurring<MonthlyTiming>(value, true)));
    return fail(core::unknown_variant_error(kind, kTimingKinds).with_context("member `kind`"));
}

std::string_view missed_run_policy_name(MissedRunPolicy policy)
{
    return kPolicies[static_cast<std::size_t>(policy)];
}

Result<MissedRunPolicy> missed_run_policy_from_json(const core::Json& value)
{
    auto name = TRY(core::read_string(value));
    // Names are compared against the same array that missed_run_policy_name writes from, so every
    // written name reads back.
    if (name == kPolicies[0])
        return MissedRunPolicy::CatchUp;
    if (name == kPolicies[1])
        return MissedRunPolicy::RunOnce;
    return fail(core::unknown_variant_error(name, kPolicies));
}

core::Json schedule_to_json(const Schedule& schedule)
{
    core::Json out = core::Json::object();
    out["id"] = schedule.id;
    // Written as an unsigned 64-bit number, which read_u64 accepts over its full range when
    // reading back.
    out["timing_revision"] = schedule.timing_revision;
    out["enabled"] = schedule.enabled;
    out["timing"] = timing_to_json(schedule.timing);
    out["missed_run_policy"] = missed_run_policy_name(schedule.missed_run_policy);
    return out;
}

Result<Schedule> schedule_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    Schedule schedule;
    // The id is taken as given, so an empty or padded id is not refused here.
    schedule.id = TRY(core::read_required_member(value, "id", core::read_string));
    schedule.timing_revision = TRY(core::read_required_member(value, "timing_revision", read_u64));
    schedule.enabled = TRY(core::read_required_member(value, "enabled", core::read_bool));
    schedule.timing = TRY(core::read_required_member(value, "timing", timing_from_json));
    schedule.missed_run_policy
        = TRY(core::read_required_member(value, "missed_run_policy", missed_run_policy_from_json));
    return schedule;
}

core::Json occurrence_to_json(const Occurrence& occurrence)
{
    core::Json out = core::Json::object();
    out["schedule_id"] = occurrence.schedule_id;
    out["timing_revision"] = occurrence.timing_revision;
    out["scheduled_for"] = format_instant(occurrence.scheduled_for);
    return out;
}

Result<Occurrence> occurrence_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    Occurrence occurrence;
    occurrence.schedule_id = TRY(core::read_required_member(value, "schedule_id", core::read_string));
    occurrence.timing_revision = TRY(core::read_required_member(value, "timing_revision", read_u64));
    occurrence.scheduled_for = TRY(core::read_required_member(value, "scheduled_for", read_instant));
    return occurrence;
}

core::Json queued_run_to_json(const QueuedRun& run)
{
    core::Json out = core::Json::object();
    out["run_id"] = run.run_id;
    out["occurrence"] = occurrence_to_json(run.occurrence);
    out["manual"] = run.manual;
    out["late"] = run.late;
    out["status"] = run_status_name(run.status);
    out["updated_at"] = format_instant(run.updated_at);
    return out;
}

Result<QueuedRun> queued_run_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    QueuedRun run;
    run.run_id = TRY(core::read_required_member(value, "run_id", core::read_string));
    run.occurrence = TRY(core::read_required_member(value, "occurrence", occurrence_from_json));
    run.manual = TRY(core::read_required_member(value, "manual", core::read_bool));
    run.late = TRY(core::read_required_member(value, "late", core::read_bool));
    run.status = TRY(core::read_required_member(value, "status", run_status_from_json));
    // updated_at goes through the same read_instant as scheduled_for, so any offset is accepted.
    // The run id is not re-derived or checked against the occurrence.
    run.updated_at = TRY(core::read_required_member(value, "updated_at", read_instant));
    return run;
}

core::Json schedule_entry_to_json(const ScheduleEntry& entry)
{
    core::Json out = core::Json::object();
    out["schedule"] = schedule_to_json(entry.schedule);
    out["checked_through"] = format_instant(entry.checked_through);
    return out;
}

Result<ScheduleEntry> schedule_entry_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    ScheduleEntry entry;
    entry.schedule = TRY(core::read_required_member(value, "schedule", schedule_from_json));
    entry.checked_through = TRY(core::read_required_member(value, "checked_through", read_instant));
    return entry;
}

} // namespace zelvo::schedules
