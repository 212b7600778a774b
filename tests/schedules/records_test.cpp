// The records of the scheduled tasks: instants, JSON forms, validation, cron texts, timing rules and run ids.

#include "core/json.h"
#include "schedules/compile.h"
#include "schedules/fixture.h"
#include "schedules/instant.h"
#include "schedules/schedule.h"
#include "schedules/schedule_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelvo::schedules {
namespace {

using test::at;

TEST(Instants, ReadAnyOffsetAndWriteTheTwoUtcForms)
{
    struct Case {
        const char* text;
        const char* z_form; // nullptr: refused
        const char* offset_form = nullptr;
    };
    // Offsets are applied to reach UTC: 23:30 at -07:30 is 31:00, which is 07:00Z on the next day.
    // A lowercase t or z is read. The fraction keeps nanoseconds and is written in groups of 3, 6
    // or 9 digits, as in .125, .000001 and .123456700. Digits past the ninth are dropped, and a
    // zero fraction is not written. An offset may carry UTC into year 0000, but a result outside
    // years 0000 to 9999 is refused. So are the 29th of February in a common year, hour 24, second
    // 60, a missing offset, a space for T, a bare dot, +0100 and a trailing space.
    const Case cases[] = {
        { .text = "2026-03-01T07:00:00Z",
            .z_form = "2026-03-01T07:00:00Z",
            .offset_form = "2026-03-01T07:00:00+00:00" },
        { .text = "2026-03-01T08:00:00+01:00", .z_form = "2026-03-01T07:00:00Z" },
        { .text = "2026-02-28T23:30:00-07:30", .z_form = "2026-03-01T07:00:00Z" },
        { .text = "2026-03-01t07:00:00.125z",
            .z_form = "2026-03-01T07:00:00.125Z",
            .offset_form = "2026-03-01T07:00:00.125+00:00" },
        { .text = "2026-03-01T07:00:00.1234567Z", .z_form = "2026-03-01T07:00:00.123456700Z" },
        { .text = "2026-03-01T07:00:00.000001Z", .z_form = "2026-03-01T07:00:00.000001Z" },
        { .text = "2026-03-01T07:00:00.0000000009Z", .z_form = "2026-03-01T07:00:00Z" },
        { .text = "2026-03-01T07:00:00.000Z", .z_form = "2026-03-01T07:00:00Z" },
        { .text = "2024-02-29T00:00:00Z", .z_form = "2024-02-29T00:00:00Z" },
        { .text = "0001-01-01T00:30:00+01:00", .z_form = "0000-12-31T23:30:00Z" },
        { .text = "2025-02-29T00:00:00Z", .z_form = nullptr },
        { .text = "2026-03-01T24:00:00Z", .z_form = nullptr },
        { .text = "2026-03-01T23:59:60Z", .z_form = nullptr },
        { .text = "2026-03-01T07:00:00", .z_form = nullptr },
        { .text = "2026-03-01 07:00:00Z", .z_form = nullptr },
        { .text = "2026-03-01T07:00:00.Z", .z_form = nullptr },
        { .text = "2026-03-01T07:00:00+0100", .z_form = nullptr },
        { .text = "2026-03-01T07:00:00Z ", .z_form = nullptr },
        { .text = "0000-01-01T00:00:00+00:01", .z_form = nullptr },
        { .text = "9999-12-31T23:59:59-00:01", .z_form = nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto instant = parse_instant(c.text);
        if (!c.z_form) {
            ASSERT_FALSE(instant);
            // Each refusal gives one text that quotes the whole input, whatever made it invalid.
            EXPECT_EQ(instant.error().text(), "invalid RFC 3339 date-time `" + std::string(c.text) + "`");
            continue;
        }
        ASSERT_TRUE(instant) << instant.error().text();
        EXPECT_EQ(format_instant(*instant), c.z_form);
        if (c.offset_form) {
            EXPECT_EQ(format_instant(*instant, UtcSuffix::Offset), c.offset_form);
        }
    }
}

TEST(Instants, LatenessIsStrictlyMoreThanTheBound)
{
    Instant due = at("2026-03-01T07:00:00Z");
    EXPECT_FALSE(more_than_after(at("2026-03-01T07:01:00Z"), due, std::chrono::seconds { 60 }));
    EXPECT_TRUE(more_than_after(at("2026-03-01T07:01:00.5Z"), due, std::chrono::seconds { 60 }));
    // Even one nanosecond past the bound counts, so the comparison uses the full precision of an
    // instant.
    EXPECT_TRUE(more_than_after(at("2026-03-01T07:01:00.000000001Z"), due, std::chrono::seconds { 60 }));
}

TEST(RunIds, LengthIdRevisionAndTheInstantWithAnOffset)
{
    struct Case {
        const char* schedule_id;
        std::uint64_t revision;
        const char* scheduled_for;
        const char* run_id;
    };
    // The run id joins with colons the byte length of the schedule id, the id itself, the revision
    // and the instant in its +00:00 form. The length prefix keeps an id that holds colons
    // readable: "a:b" gives 3. The third id is five bytes as its escapes show. The largest 64-bit
    // revision is written whole. 00:00:00.5 at +02:00 becomes 22:00:00.500 on the previous day,
    // with the fraction in milliseconds.
    const Case cases[] = {
        { "daily-digest", 3, "2026-03-01T07:00:00Z", "12:daily-digest:3:2026-03-01T07:00:00+00:00" },
        { "a:b", 1, "2026-01-01T00:00:00Z", "3:a:b:1:2026-01-01T00:00:00+00:00" },
        { "\xC3\xA9t\xC3\xA9", 18446744073709551615u, "2026-01-01T00:00:00.5+02:00",
            "5:\xC3\xA9t\xC3\xA9:18446744073709551615:2025-12-31T22:00:00.500+00:00" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(make_run_id(c.schedule_id, c.revision, at(c.scheduled_for)), c.run_id);
}

Schedule make_schedule(Timing timing, std::string id = "s")
{
    // The designated initializers leave missed_run_policy at its member's default.
    return Schedule { .id = std::move(id), .timing_revision = 1, .enabled = true, .timing = std::move(timing) };
}

TEST(CompileTiming, ValidationTextsInTheirOrder)
{
    struct Case {
        const char* name;
        Schedule schedule;
        std::string expect; // the cron text, the instant of a once timing, or the error text
    };
    const std::string weekly_days = "weekly days must be a nonempty list of unique ISO weekdays (1 through 7)";
    const std::string monthly_days = "monthly days must be a nonempty list of unique days (1 through 31)";
    // The checks run in a fixed order: id, then days, then time, then zone. A blank id is reported
    // ahead of the bad time and the unknown zone beside it, and weekly [1, 1] is reported ahead of
    // its bad time and zone. An id counts as blank when it is only whitespace, ASCII or the
    // Unicode spaces named in its case. " a " has a letter, so it is kept. The cron text has
    // seconds 0, then minute, hour, day of month, month and weekday; it keeps the weekdays in the
    // order given and keeps Sunday as 7.
    const Case cases[] = {
        { "daily", make_schedule(DailyTiming { "07:05", "Europe/Zurich" }), "0 5 7 * * *" },
        { "weekly in the given order", make_schedule(WeeklyTiming { { 5, 1 }, "18:30", "Europe/Paris" }),
            "0 30 18 * * 5,1" },
        { "monthly on 31", make_schedule(MonthlyTiming { { 31 }, "00:00", "UTC" }), "0 0 0 31 * *" },
        { "weekly with Sunday as 7", make_schedule(WeeklyTiming { { 7 }, "23:59", "America/New_York" }),
            "0 59 23 * * 7" },
        { "once", make_schedule(OnceTiming { at("2026-01-01T00:00:00+01:00") }), "2025-12-31T23:00:00Z" },
        { "spaces around a letter", make_schedule(DailyTiming { "09:30", "Europe/Zurich" }, " a "), "0 30 9 * * *" },
        { "blank id", make_schedule(DailyTiming { "7:00", "Nowhere" }, " \t\n"), "schedule id must not be empty" },
        { "blank id of Unicode spaces", make_schedule(OnceTiming {}, "\xC2\xA0\xE3\x80\x80"),
            "schedule id must not be empty" },
        { "empty id", make_schedule(OnceTiming {}, ""), "schedule id must not be empty" },
        { "weekly [1, 1]", make_schedule(WeeklyTiming { { 1, 1 }, "bad", "Nowhere" }), weekly_days },
        { "weekly []", make_schedule(WeeklyTiming { {}, "07:00", "UTC" }), weekly_days },
        { "weekly [0]", make_schedule(WeeklyTiming { { 0 }, "07:00", "UTC" }), weekly_days },
        { "weekly [8]", make_schedule(WeeklyTiming { { 8 }, "07:00", "UTC" }), weekly_days },
        { "monthly [32]", make_schedule(MonthlyTiming { { 32 }, "07:00", "UTC" }), monthly_days },
        { "monthly [2, 2]", make_schedule(MonthlyTiming { { 2, 2 }, "07:00", "UTC" }), monthly_days },
        { "monthly []", make_schedule(MonthlyTiming { {}, "07:00", "UTC" }), monthly_days },
        { "time 7:05", make_schedule(DailyTiming { "7:05", "Nowhere" }), "time must be HH:MM: 7:05" },
        { "time 07:5", make_schedule(DailyTiming { "07:5", "UTC" }), "time must be HH:MM: 07:5" },
        { "time 24:00", make_schedule(DailyTiming { "24:00", "UTC" }), "time must be HH:MM: 24:00" },
        { "time 09:60", make_schedule(DailyTiming { "09:60", "UTC" }), "time must be HH:MM: 09:60" },
        { "time 09:30:00", make_schedule(DailyTiming { "09:30:00", "UTC" }), "time must be HH:MM: 09:30:00" },
        { "time with a space", make_schedule(DailyTiming { " 09:30", "UTC" }), "time must be HH:MM:  09:30" },
        { "unknown zone", make_schedule(DailyTiming { "09:30", "Mars/Olympus" }), "unknown timezone: Mars/Olympus" },
        { "zone in other case", make_schedule(DailyTiming { "09:30", "europe/zurich" }),
            "unknown timezone: europe/zurich" },
        { "posix copy of a zone", make_schedule(DailyTiming { "09:30", "posix/Europe/Zurich" }),
            "unknown timezone: posix/Europe/Zurich" },
        { "right copy of a zone", make_schedule(DailyTiming { "09:30", "right/UTC" }), "unknown timezone: right/UTC" },
        { "localtime", make_schedule(DailyTiming { "09:30", "localtime" }), "unknown timezone: localtime" },
        { "posixrules", make_schedule(DailyTiming { "09:30", "posixrules" }), "unknown timezone: posixrules" },
        { "a path", make_schedule(DailyTiming { "09:30", "../zoneinfo/UTC" }), "unknown timezone: ../zoneinfo/UTC" },
        { "a link name", make_schedule(DailyTiming { "09:30", "US/Eastern" }), "0 30 9 * * *" },
    };
    // A zone name must match a zone exactly. Another case, the posix/ and right/ copies,
    // localtime, posixrules and paths are all refused, while a link name such as US/Eastern is
    // accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto compiled = compile_timing(c.schedule);
        if (!compiled) {
            EXPECT_EQ(compiled.error().text(), c.expect);
        } else if (const auto* once = std::get_if<Instant>(&*compiled)) {
            EXPECT_EQ(format_instant(*once), c.expect);
        } else {
            const auto& recurrence = std::get<Recurrence>(*compiled);
            EXPECT_EQ(recurrence.expression, c.expect);
            // The compiled zone keeps the name the schedule gave, so a link name stays as written
            // and is not replaced by the name of the zone it points to.
            EXPECT_EQ(recurrence.zone->name(), *timing_zone(c.schedule.timing));
        }
    }
}

TEST(CronExpressions, OnlyTheFixedFormsParse)
{
    struct Case {
        const char* text;
        std::optional<CronExpression> expect;
    };
    // Only the fixed six-field form parses: seconds 0, month *, exactly one space between fields,
    // and day lists with no empty item. Sunday is only 7, so weekday 0 is refused, as are day 32,
    // minute 60 and hour 24.
    const Case cases[] = {
        { "0 5 7 * * *", CronExpression { .minute = 5, .hour = 7, .days_of_month = 0xFFFFFFFE, .days_of_week = 0xFE } },
        { "0 30 18 * * 1,5",
            CronExpression { .minute = 30, .hour = 18, .days_of_month = 0xFFFFFFFE, .days_of_week = 0x22 } },
        { "0 0 0 31,1 * *",
            CronExpression { .minute = 0, .hour = 0, .days_of_month = 0x80000002, .days_of_week = 0xFE } },
        { "0 0 0 * * 0", std::nullopt },
        { "0 0 0 32 * *", std::nullopt },
        { "0 60 0 * * *", std::nullopt },
        { "0 0 24 * * *", std::nullopt },
        { "1 0 0 * * *", std::nullopt },
        { "0 0 0 * 1 *", std::nullopt },
        { "0  0 0 * * *", std::nullopt },
        { "0 0 0 * *", std::nullopt },
        { "0 0 0 * * * *", std::nullopt },
        { "0 0 0 1, * *", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cron = parse_cron(c.text);
        if (!c.expect) {
            ASSERT_FALSE(cron);
            // The error text quotes the whole input before it gives the reason.
            EXPECT_TRUE(cron.error().text().starts_with("invalid cron expression `" + std::string(c.text) + "`: "));
        } else {
            ASSERT_TRUE(cron) << cron.error().text();
            EXPECT_EQ(*cron, *c.expect);
        }
    }
}

TEST(Timings, EqualityAndCadenceChange)
{
    struct Case {
        const char* name;
        Timing from;
        Timing to;
        bool equal;
        bool cadence_change;
    };
    // A zone-only move changes the timing but not its cadence. Weekly days compare as an ordered
    // list, so reordering them is a cadence change, and so is a change of kind that keeps the same
    // fields. Once timings compare by instant, so the same instant at another offset is equal,
    // while a move of one millisecond is a cadence change.
    const Case cases[] = {
        { "same daily", DailyTiming { "07:00", "Europe/Paris" }, DailyTiming { "07:00", "Europe/Paris" }, true, false },
        { "daily zone only", DailyTiming { "07:00", "Europe/Paris" }, DailyTiming { "07:00", "Europe/Berlin" }, false,
            false },
        { "daily time", DailyTiming { "07:00", "UTC" }, DailyTiming { "07:01", "UTC" }, false, true },
        { "weekly reordered days", WeeklyTiming { { 1, 3 }, "07:00", "UTC" }, WeeklyTiming { { 3, 1 }, "07:00", "UTC" },
            false, true },
        { "weekly zone only", WeeklyTiming { { 1 }, "07:00", "UTC" }, WeeklyTiming { { 1 }, "07:00", "Asia/Tokyo" },
            false, false },
        { "monthly days", MonthlyTiming { { 1 }, "07:00", "UTC" }, MonthlyTiming { { 1, 2 }, "07:00", "UTC" }, false,
            true },
        { "weekly to monthly, same fields", WeeklyTiming { { 1 }, "07:00", "UTC" },
            MonthlyTiming { { 1 }, "07:00", "UTC" }, false, true },
        { "same once in other offsets", OnceTiming { at("2026-01-01T00:00:00Z") },
            OnceTiming { at("2026-01-01T01:00:00+01:00") }, true, false },
        { "once moved", OnceTiming { at("2026-01-01T00:00:00Z") }, OnceTiming { at("2026-01-01T00:00:00.001Z") }, false,
            true },
        { "once to daily", OnceTiming { at("2026-01-01T00:00:00Z") }, DailyTiming { "00:00", "UTC" }, false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.from == c.to, c.equal);
        EXPECT_EQ(is_cadence_change(c.from, c.to), c.cadence_change);
        // Both directions are checked, because a cadence change must not depend on which timing
        // came first.
        EXPECT_EQ(is_cadence_change(c.to, c.from), c.cadence_change);
    }
}

TEST(ScheduleJson, FixedOrderOnWritingAnyOrderOnReading)
{
    // Members are read in any order, and unknown ones such as extra and x are ignored. Writing
    // puts them in a fixed order, with kind first inside the timing. The largest 64-bit revision
    // survives the round trip, and the id keeps its spaces.
    auto schedule = schedule_from_json(core::parse_strict_json(R"({
        "missed_run_policy": "run_once", "extra": [1], "enabled": true,
        "timing": {"timezone": "Europe/Zurich", "days": [5, 1], "time": "18:30", "kind": "weekly", "x": null},
        "timing_revision": 18446744073709551615, "id": " a "})")
                                           .value());
    ASSERT_TRUE(schedule) << schedule.error().text();
    EXPECT_EQ(core::to_compact_json(schedule_to_json(*schedule)).value(),
        R"({"id":" a ","timing_revision":18446744073709551615,"enabled":true,)"
        R"("timing":{"kind":"weekly","days":[5,1],"time":"18:30","timezone":"Europe/Zurich"},)"
        R"("missed_run_policy":"run_once"})");

    // The once instant is stored as UTC: 08:00:00.5 at +01:00 is written as 07:00:00.500Z, with
    // the fraction in milliseconds.
    auto once = schedule_from_json(core::parse_strict_json(R"({"id": "o", "timing_revision": 0, "enabled": false,
        "timing": {"at": "2026-03-01T08:00:00.5+01:00", "kind": "once"}, "missed_run_policy": "catch_up"})")
                                       .value());
    ASSERT_TRUE(once) << once.error().text();
    EXPECT_EQ(core::to_compact_json(timing_to_json(once->timing)).value(),
        R"({"kind":"once","at":"2026-03-01T07:00:00.500Z"})");
}

TEST(ScheduleJson, TheReplaceRowsReaderRefusesBadRecords)
{
    const std::string good_timing = R"({"kind": "daily", "time": "07:00", "timezone": "UTC"})";
    // Puts the given members after the four fixed ones, so these cases vary only the timing. The
    // records with a bad revision, enabled flag or policy are written out in full instead.
    auto record = [&](std::string members) {
        return R"({"id": "s", "timing_revision": 1, "enabled": true, "missed_run_policy": "catch_up")" + members + "}";
    };
    struct Case {
        std::string json;
        std::string error; // empty: read
    };
    // The reader checks only shape and types. Monthly days [], time 7:00 and zone x all read
    // without error and are left for compile_timing. Days are read as whole numbers from 0 to 255,
    // so 256 and -1 fail here, while 0 or 8 fail only when compiled. Each error names the path to
    // the bad member, with element indices counting from 0. 1.0 is refused as a revision because
    // it is not written as a whole number, and 1 is not accepted as a boolean.
    const Case cases[] = {
        { record(", \"timing\": " + good_timing), "" },
        { record(R"(, "timing": {"kind": "monthly", "days": [], "time": "7:00", "timezone": "x"})"), "" },
        { "null", "expected an object, got null" },
        { R"(["s", 1, true, {}, "catch_up"])", "expected an object, got array" },
        { record(""), "missing member `timing`" },
        { record(R"(, "timing": {"time": "07:00", "timezone": "UTC"})"), "member `timing`: missing member `kind`" },
        { record(R"(, "timing": {"kind": "hourly"})"),
            "member `timing`: member `kind`: unknown variant `hourly`, expected one of `once`, `daily`, `weekly`, "
            "`monthly`" },
        { record(R"(, "timing": {"kind": "once", "at": "2026-03-01"})"),
            "member `timing`: member `at`: invalid RFC 3339 date-time `2026-03-01`" },
        { record(R"(, "timing": {"kind": "weekly", "days": [1, 256], "time": "07:00", "timezone": "UTC"})"),
            "member `timing`: member `days`: element 1: expected a whole number from 0 to 255, got 256" },
        { record(R"(, "timing": {"kind": "weekly", "days": [-1], "time": "07:00", "timezone": "UTC"})"),
            "member `timing`: member `days`: element 0: expected a whole number from 0 to 255, got -1" },
        { record(R"(, "timing": {"kind": "weekly", "time": "07:00", "timezone": "UTC"})"),
            "member `timing`: missing member `days`" },
        { R"({"id": "s", "timing_revision": 1.0, "enabled": true, "missed_run_policy": "catch_up", "timing": )"
                + good_timing + "}",
            "member `timing_revision`: expected a whole number from 0 to 18446744073709551615, got 1.0" },
        { R"({"id": "s", "timing_revision": "1", "enabled": true, "missed_run_policy": "catch_up", "timing": )"
                + good_timing + "}",
            "member `timing_revision`: expected a whole number from 0 to 18446744073709551615, got string" },
        { R"({"id": "s", "timing_revision": 1, "enabled": 1, "missed_run_policy": "catch_up", "timing": )" + good_timing
                + "}",
            "member `enabled`: expected a boolean, got number" },
        { R"({"id": "s", "timing_revision": 1, "enabled": true, "missed_run_policy": "never", "timing": )" + good_timing
                + "}",
            "member `missed_run_policy`: unknown variant `never`, expected `catch_up` or `run_once`" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Every text here is valid JSON, so each failure comes from schedule_from_json and not
        // from the parser.
        auto schedule = schedule_from_json(core::parse_strict_json(c.json).value());
        if (c.error.empty()) {
            EXPECT_TRUE(schedule) << schedule.error().text();
        } else {
            EXPECT_EQ(schedule ? std::string("read") : schedule.error().text(), c.error);
        }
    }
}

TEST(ScheduleErrors, Texts)
{
    struct Case {
        ScheduleError error;
        const char* text;
    };
    // Each error kind has a fixed prefix followed by its detail, and the range error has no
    // detail. Run statuses are written by their names, as in Succeeded to Running.
    const Case cases[] = {
        { ScheduleError::storage_io("Permission denied"), "schedule storage I/O failed: Permission denied" },
        { ScheduleError::storage_json("missing member `runs`"),
            "invalid schedule storage JSON: missing member `runs`" },
        { ScheduleError::validation(ValidationKind::DateOutOfRange), "date is outside the supported range" },
        { ScheduleError::validation(ValidationKind::RecurrenceFailure, "x"), "recurrence calculation failed: x" },
        { ScheduleError::unsupported_version(2), "unsupported schedule storage version: 2" },
        { ScheduleError::invalid_storage(kMissingVersion), "invalid schedule storage: missing version" },
        { ScheduleError::duplicate_id("a"), "duplicate schedule id: a" },
        { ScheduleError::timing_revision("a"),
            "timing revision must increase when cadence changes and must never decrease: a" },
        { ScheduleError::unknown_run("r"), "unknown run: r" },
        { ScheduleError::invalid_transition(RunStatus::Succeeded, RunStatus::Running),
            "invalid run transition from Succeeded to Running" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
}

} // namespace
} // namespace zelvo::schedules
