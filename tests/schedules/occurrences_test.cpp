// When schedules fire, against the system's tz database: the evaluator across daylight-saving changes in real
// zones, and the due-run check and wake-up on stores in temporary folders with injected instants.

#include "schedules/compile.h"
#include "schedules/cron.h"
#include "schedules/fixture.h"
#include "schedules/occurrences.h"
#include "schedules/rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::schedules {
namespace {

using test::at;
using test::daily;
using test::empty_store;
using test::inode_of;
using zelvo::test::TempDir;
using zelvo::test::write_test_file;

// Compiles the timing inside an enabled catch-up schedule with id "s" and revision 1 and returns
// its recurrence. It is meant only for recurring timings: a once timing compiles to an Instant,
// and std::get would then throw std::bad_variant_access.
Recurrence recurrence_of(Timing timing)
{
    auto compiled = compile_timing(Schedule { "s", 1, true, std::move(timing), MissedRunPolicy::CatchUp });
    EXPECT_TRUE(compiled) << compiled.error().text();
    return std::get<Recurrence>(compiled.value());
}

// Each case starts a search at an instant, counting that instant itself only when inclusive is
// set, and checks the first firing after it in UTC. The loop then searches backwards from that
// firing to prove that the two directions agree.
TEST(Evaluator, DaylightSavingGapsAndOverlapsInRealZones)
{
    struct Case {
        const char* name;
        Timing timing;
        const char* start;
        bool inclusive;
        const char* next; // the next occurrence, in UTC
    };
    // The expected instants follow from the zone's offset on that day. Zurich's spring gap moves
    // 02:30 to 03:00 CEST, UTC+2, so 01:00Z. On the autumn day the first 02:30 is CEST, 00:30Z;
    // the repeated 02:30 CET at 01:30Z is skipped; the next day's 02:30 CET is 01:30Z. Lord Howe
    // skips 02:00 to 02:30, so 02:10 becomes 02:30 at UTC+11, which is 15:30Z on the UTC day
    // before. New York's 02:30 in its gap becomes 03:00 EDT, 07:00Z.
    const Case cases[] = {
        { "Zurich, 02:30 on the day clocks jump to 03:00: at 03:00 CEST", DailyTiming { "02:30", "Europe/Zurich" },
            "2025-03-29T23:00:00Z", true, "2025-03-30T01:00:00Z" },
        { "Zurich, the day after the jump", DailyTiming { "02:30", "Europe/Zurich" }, "2025-03-30T01:00:00Z", false,
            "2025-03-31T00:30:00Z" },
        { "Zurich, 02:30 on the day 02:00-03:00 repeats: the first one", DailyTiming { "02:30", "Europe/Zurich" },
            "2025-10-25T23:00:00Z", true, "2025-10-26T00:30:00Z" },
        { "Zurich, no second firing in the repeated hour", DailyTiming { "02:30", "Europe/Zurich" },
            "2025-10-26T00:30:00Z", false, "2025-10-27T01:30:00Z" },
        { "New York, 02:30 in the spring gap", DailyTiming { "02:30", "America/New_York" }, "2025-03-09T05:00:00Z",
            true, "2025-03-09T07:00:00Z" },
        { "Lord Howe, half-hour gap from 02:00 to 02:30", DailyTiming { "02:10", "Australia/Lord_Howe" },
            "2025-10-04T12:00:00Z", true, "2025-10-04T15:30:00Z" },
        { "a start with a fraction is taken whole", DailyTiming { "09:00", "UTC" }, "2025-03-03T09:00:00.7Z", true,
            "2025-03-03T09:00:00Z" },
        { "not inclusive starts a second later", DailyTiming { "09:00", "UTC" }, "2025-03-03T09:00:00Z", false,
            "2025-03-04T09:00:00Z" },
        { "monthly [31] skips April and June", MonthlyTiming { { 31 }, "08:00", "Europe/Zurich" },
            "2025-04-30T12:00:00Z", false, "2025-05-31T06:00:00Z" },
        { "monthly [31] after May", MonthlyTiming { { 31 }, "08:00", "Europe/Zurich" }, "2025-05-31T06:00:00Z", false,
            "2025-07-31T06:00:00Z" },
        { "monthly [29] in a common year", MonthlyTiming { { 29 }, "08:00", "UTC" }, "2025-02-01T00:00:00Z", true,
            "2025-03-29T08:00:00Z" },
        { "monthly [29] in a leap year", MonthlyTiming { { 29 }, "08:00", "UTC" }, "2028-02-01T00:00:00Z", true,
            "2028-02-29T08:00:00Z" },
        { "weekly [7] is Sunday", WeeklyTiming { { 7 }, "10:00", "Europe/Zurich" }, "2025-03-03T00:00:00Z", true,
            "2025-03-09T09:00:00Z" },
        { "weekly [5, 1] in any order", WeeklyTiming { { 5, 1 }, "10:00", "UTC" }, "2025-03-04T00:00:00Z", true,
            "2025-03-07T10:00:00Z" },
        { "summer time long after the zone file's last transition", DailyTiming { "12:00", "Europe/Zurich" },
            "2040-07-01T00:00:00Z", true, "2040-07-01T10:00:00Z" },
        { "a gap long after the zone file's last transition", DailyTiming { "02:30", "Europe/Zurich" },
            "2040-03-24T23:00:00Z", true, "2040-03-25T01:00:00Z" },
        { "a link name follows its zone", DailyTiming { "02:30", "US/Eastern" }, "2025-03-09T05:00:00Z", true,
            "2025-03-09T07:00:00Z" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recurrence = recurrence_of(c.timing);
        auto next = next_occurrence(recurrence.cron, *recurrence.zone, at(c.start), c.inclusive);
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(format_instant(*next), c.next);
        // The occurrence is its own previous one, and nothing lies between the start and it.
        auto back = previous_occurrence(recurrence.cron, *recurrence.zone, *next, true);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, *next);
        auto before
            = previous_occurrence(recurrence.cron, *recurrence.zone, next->plus(std::chrono::seconds { -1 }), true);
        ASSERT_TRUE(before) << before.error().message;
        // The bound is one second past the start when the start is not inclusive, because the
        // start itself may then be a firing, as in the not-inclusive 09:00 case, and still lie
        // before the next one.
        EXPECT_LT(*before, at(c.start).plus(std::chrono::seconds { c.inclusive ? 0 : 1 }));
    }
}

TEST(Evaluator, TheRepeatedHourGivesItsEarlierInstantToPreviousOccurrence)
{
    auto recurrence = recurrence_of(DailyTiming { "02:30", "Europe/Zurich" });
    // 01:45Z is 02:45 in the second pass of the repeated hour: the last firing was the first 02:30.
    auto back = previous_occurrence(recurrence.cron, *recurrence.zone, at("2025-10-26T01:45:00Z"), true);
    ASSERT_TRUE(back);
    // 01:30Z would be the second-pass 02:30 CET, which is nearer to 01:45Z, but the evaluator does
    // not fire a second time in the repeated hour, so the search must pass over it.
    EXPECT_EQ(format_instant(*back), "2025-10-26T00:30:00Z");
}

// Year 4999 is the last year the evaluator searches. Its last 23:30 is still found, and a search
// past it fails with the search_limit flag set instead of returning an instant.
TEST(Evaluator, TheSupportedYearsBoundTheSearch)
{
    auto recurrence = recurrence_of(DailyTiming { "23:30", "UTC" });
    auto last = next_occurrence(recurrence.cron, *recurrence.zone, at("4999-12-31T00:00:00Z"), true);
    ASSERT_TRUE(last);
    EXPECT_EQ(format_instant(*last), "4999-12-31T23:30:00Z");
    auto beyond = next_occurrence(recurrence.cron, *recurrence.zone, *last, false);
    ASSERT_FALSE(beyond);
    EXPECT_TRUE(beyond.error().search_limit);
    // recurrence_error turns that flag into the same text that a validation error of kind
    // DateOutOfRange carries.
    EXPECT_EQ(recurrence_error(beyond.error()).text(), "date is outside the supported range");
}

// A store with the given schedules, replaced in at `since` (so their marks start there).
ScheduleStore store_since(const TempDir& dir, std::vector<Schedule> schedules, const Instant& since)
{
    auto store = empty_store(dir);
    auto replaced = replace_schedules(store, schedules, since);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the enclosing function
    // and so work only in functions that return void.
    EXPECT_TRUE(replaced) << replaced.error().text();
    return store;
}

// A queued run reduced to its UTC text and its lateness, so the expected runs of each case can be
// written as plain literals and compared with the defaulted equality.
struct RunView {
    std::string scheduled_for;
    bool late;
    bool operator==(const RunView&) const = default;
};

// gtest finds this through argument-dependent lookup, so a failed comparison prints each run as
// its instant followed by "on time" or "late".
void PrintTo(const RunView& run, std::ostream* out)
{
    *out << run.scheduled_for << (run.late ? " late" : " on time");
}

std::vector<RunView> view(const std::vector<QueuedRun>& runs)
{
    std::vector<RunView> out;
    for (const auto& run : runs)
        out.push_back({ format_instant(run.occurrence.scheduled_for), run.late });
    return out;
}

TEST(CollectDueRuns, MissedOccurrencesByPolicyAndWindow)
{
    // Daily at 09:00 in Zurich (08:00 UTC in March 2025); last check Monday 2025-03-03 at 08:00 local.
    const Instant monday_check = at("2025-03-03T07:00:00Z");
    struct Case {
        const char* name;
        Schedule schedule;
        Instant now;
        std::vector<RunView> runs;
    };
    // A run is late when it is more than 60 seconds past its firing, and catch_up reaches back 7
    // days from now, including the window's first instant. Ten days off with now at 09:00Z keeps
    // the firings from the seventh to the thirteenth, 7 runs. With now at 08:00Z the window opens
    // exactly on the sixth's firing, so there are 8 runs, and the last is on time because it is 0
    // seconds old. run_once keeps only the latest missed firing.
    const Case cases[] = {
        { "catch_up, Monday to Thursday", daily("s", "09:00", "Europe/Zurich"), at("2025-03-06T09:00:00Z"),
            { { "2025-03-03T08:00:00Z", true }, { "2025-03-04T08:00:00Z", true }, { "2025-03-05T08:00:00Z", true },
                { "2025-03-06T08:00:00Z", true } } },
        { "run_once, Monday to Thursday", daily("s", "09:00", "Europe/Zurich", 1, MissedRunPolicy::RunOnce),
            at("2025-03-06T09:00:00Z"), { { "2025-03-06T08:00:00Z", true } } },
        { "catch_up, ten days off: only the last 7 days", daily("s", "09:00", "Europe/Zurich"),
            at("2025-03-13T09:00:00Z"),
            { { "2025-03-07T08:00:00Z", true }, { "2025-03-08T08:00:00Z", true }, { "2025-03-09T08:00:00Z", true },
                { "2025-03-10T08:00:00Z", true }, { "2025-03-11T08:00:00Z", true }, { "2025-03-12T08:00:00Z", true },
                { "2025-03-13T08:00:00Z", true } } },
        { "catch_up, the window's first instant is an occurrence: 8 runs", daily("s", "09:00", "Europe/Zurich"),
            at("2025-03-13T08:00:00Z"),
            { { "2025-03-06T08:00:00Z", true }, { "2025-03-07T08:00:00Z", true }, { "2025-03-08T08:00:00Z", true },
                { "2025-03-09T08:00:00Z", true }, { "2025-03-10T08:00:00Z", true }, { "2025-03-11T08:00:00Z", true },
                { "2025-03-12T08:00:00Z", true }, { "2025-03-13T08:00:00Z", false } } },
        { "run_once, ten days off", daily("s", "09:00", "Europe/Zurich", 1, MissedRunPolicy::RunOnce),
            at("2025-03-13T09:00:00Z"), { { "2025-03-13T08:00:00Z", true } } },
        { "exactly 60 seconds after is not late", daily("s", "09:00", "Europe/Zurich"), at("2025-03-03T08:01:00Z"),
            { { "2025-03-03T08:00:00Z", false } } },
        { "60.5 seconds after is late", daily("s", "09:00", "Europe/Zurich"), at("2025-03-03T08:01:00.5Z"),
            { { "2025-03-03T08:00:00Z", true } } },
        { "before the first occurrence", daily("s", "09:00", "Europe/Zurich"), at("2025-03-03T07:59:59.999Z"), {} },
        { "disabled", daily("s", "09:00", "Europe/Zurich", 1, MissedRunPolicy::CatchUp, false),
            at("2025-03-06T09:00:00Z"), {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case gets its own folder and a store whose mark sits at the Monday check, so no
        // case sees another case's runs.
        auto store = store_since(dir, { c.schedule }, monday_check);
        auto runs = collect_due_runs(store, c.now);
        ASSERT_TRUE(runs) << runs.error().text();
        EXPECT_EQ(view(*runs), c.runs);
        // Every case moves the mark to now, the disabled and empty ones included, so the same span
        // is not examined twice.
        EXPECT_EQ(store.schedules().at("s").checked_through, c.now);
        // Each collected run is also left pending in the store.
        EXPECT_EQ(pending_runs(store).size(), c.runs.size());
        for (const auto& run : *runs) {
            // The run id is derived from the schedule id, its timing revision and the firing
            // instant, so the same firing collected again would get the same id.
            EXPECT_EQ(run.run_id, make_run_id("s", 1, run.occurrence.scheduled_for));
            EXPECT_FALSE(run.manual);
            EXPECT_EQ(run.updated_at, c.now);
        }
    }
}

TEST(CollectDueRuns, OnceSchedulesByPolicy)
{
    const Instant created = at("2025-03-01T00:00:00Z");
    const Instant due = at("2025-03-02T12:00:00Z");
    const Instant eight_days_later = at("2025-03-10T12:00:00Z");
    struct Case {
        const char* name;
        Instant at;
        MissedRunPolicy policy;
        Instant now;
        std::vector<RunView> runs;
    };
    // catch_up drops a once firing that is older than its 7-day window, while run_once still makes
    // one late run for it. A firing before the creation mark lies behind the mark and is owed
    // under neither policy.
    const Case cases[] = {
        { "due eight days ago, catch_up: none", due, MissedRunPolicy::CatchUp, eight_days_later, {} },
        { "due eight days ago, run_once: one late run", due, MissedRunPolicy::RunOnce, eight_days_later,
            { { "2025-03-02T12:00:00Z", true } } },
        { "due just now", due, MissedRunPolicy::CatchUp, due, { { "2025-03-02T12:00:00Z", false } } },
        { "already past when created, catch_up", at("2025-02-28T00:00:00Z"), MissedRunPolicy::CatchUp, eight_days_later,
            {} },
        { "already past when created, run_once", at("2025-02-28T00:00:00Z"), MissedRunPolicy::RunOnce, eight_days_later,
            {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = store_since(dir, { Schedule { "o", 1, true, OnceTiming { c.at }, c.policy } }, created);
        auto runs = collect_due_runs(store, c.now);
        ASSERT_TRUE(runs) << runs.error().text();
        EXPECT_EQ(view(*runs), c.runs);
        EXPECT_EQ(store.schedules().at("o").checked_through, c.now);
        // Once the check has moved the mark to now, each case's firing lies at or behind the mark,
        // so there is nothing left to wake up for and the optional is empty.
        auto wakeup = next_wakeup(&store);
        ASSERT_TRUE(wakeup);
        EXPECT_FALSE(*wakeup);
    }
}

// Each daylight-saving day yields exactly one run. The spring 02:30, which does not exist, fires
// at 03:00 CEST, 01:00Z. The autumn 02:30, which exists twice, fires only in its first pass,
// 00:30Z.
TEST(CollectDueRuns, DaylightSavingDaysMakeOneRunEach)
{
    TempDir spring_dir;
    auto spring_store = store_since(spring_dir, { daily("s", "02:30", "Europe/Zurich") }, at("2025-03-29T12:00:00Z"));
    auto spring = collect_due_runs(spring_store, at("2025-03-30T12:00:00Z"));
    ASSERT_TRUE(spring);
    EXPECT_EQ(view(*spring), (std::vector<RunView> { { "2025-03-30T01:00:00Z", true } }));

    TempDir autumn_dir;
    auto autumn_store = store_since(autumn_dir, { daily("s", "02:30", "Europe/Zurich") }, at("2025-10-25T12:00:00Z"));
    auto autumn = collect_due_runs(autumn_store, at("2025-10-26T12:00:00Z"));
    ASSERT_TRUE(autumn);
    EXPECT_EQ(view(*autumn), (std::vector<RunView> { { "2025-10-26T00:30:00Z", true } }));
}

TEST(CollectDueRuns, RepeatedChecksMakeNoDuplicatesAndWriteNothing)
{
    TempDir dir;
    auto store = store_since(dir, { daily("s", "09:00", "UTC") }, at("2025-03-03T00:00:00Z"));
    const Instant now = at("2025-03-05T10:00:00Z");
    auto first = collect_due_runs(store, now);
    ASSERT_TRUE(first);
    // Firings at 09:00Z on the third, fourth and fifth lie between the mark and now, which makes
    // three runs.
    EXPECT_EQ(first->size(), 3u);
    auto inode = inode_of(store.path());
    // The mark already sits at this same now, so nothing new lies behind it.
    auto second = collect_due_runs(store, now);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
    EXPECT_EQ(store.runs().size(), 3u);
    // An unchanged inode shows that the second check did not write the file anew.
    EXPECT_EQ(inode_of(store.path()), inode);
}

TEST(CollectDueRuns, ACheckAfterAFailedCommitMakesTheSameRuns)
{
    TempDir dir;
    auto store = store_since(dir, { daily("s", "09:00", "UTC") }, at("2025-03-03T00:00:00Z"));
    // A copy of the whole state, used to show that a failed commit leaves memory exactly as it
    // was.
    const auto before = store.state();
    // The account folder is moved away and a regular file takes its place: the commit fails, also for root.
    std::filesystem::rename(dir / "account", dir / "away");
    write_test_file(dir / "account", "not a folder");
    auto failed = collect_due_runs(store, at("2025-03-05T10:00:00Z"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("schedule storage I/O failed: ")) << failed.error().text();
    // The failed commit changed nothing in memory, neither the mark nor the run list, so the retry
    // below starts from the same mark and derives the same three runs.
    EXPECT_EQ(store.state(), before);

    std::filesystem::remove(dir / "account");
    std::filesystem::rename(dir / "away", dir / "account");
    auto retried = collect_due_runs(store, at("2025-03-05T10:00:00Z"));
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(view(*retried),
        (std::vector<RunView> {
            { "2025-03-03T09:00:00Z", true }, { "2025-03-04T09:00:00Z", true }, { "2025-03-05T09:00:00Z", true } }));
    // Reading the file back gives the state held in memory, so the retried commit wrote everything
    // that it kept.
    auto reloaded = load_schedule_store(store.path());
    ASSERT_TRUE(reloaded) << reloaded.error().text();
    EXPECT_EQ(reloaded->state(), store.state());
}

TEST(CollectDueRuns, ADisabledScheduleCountsOnlyFromItsReenabling)
{
    TempDir dir;
    auto off = daily("s", "09:00", "UTC", 1, MissedRunPolicy::CatchUp, false);
    auto store = store_since(dir, { off }, at("2025-03-03T00:00:00Z"));
    auto while_off = collect_due_runs(store, at("2025-03-05T10:00:00Z"));
    ASSERT_TRUE(while_off);
    EXPECT_TRUE(while_off->empty());
    // While the schedule is disabled no runs are made, yet its mark still moves to now.
    EXPECT_EQ(store.schedules().at("s").checked_through, at("2025-03-05T10:00:00Z"));

    // Replacing the schedule, now enabled, at 10:00Z on the sixth sets its mark there. The firings
    // from while it was off, including the sixth's own 09:00Z firing, lie behind that mark, so
    // only the seventh's firing follows.
    ASSERT_TRUE(replace_schedules(store, { daily("s", "09:00", "UTC") }, at("2025-03-06T10:00:00Z")));
    auto after = collect_due_runs(store, at("2025-03-07T10:00:00Z"));
    ASSERT_TRUE(after);
    EXPECT_EQ(view(*after), (std::vector<RunView> { { "2025-03-07T09:00:00Z", true } }));
}

TEST(NextWakeup, TheEarliestFiringOfAnEnabledSchedule)
{
    TempDir dir;
    const Instant now = at("2025-04-30T12:00:00Z");
    // Without a store there is nothing to wait for: the result is an empty optional, not an error.
    EXPECT_FALSE(next_wakeup(nullptr).value());

    auto only_disabled = store_since(dir, { daily("d", "09:00", "UTC", 1, MissedRunPolicy::CatchUp, false) }, now);
    // Disabled schedules set no wake-up.
    EXPECT_FALSE(next_wakeup(&only_disabled).value());

    TempDir other;
    // Now is Wednesday noon. The monthly [31] schedule skips April and fires next at the end of
    // May, where 08:00 CEST is 06:00Z. The Sunday schedule fires four days from now at 10:00Z, and
    // the once schedule waits until June, so Sunday's firing wins.
    auto store = store_since(other,
        { Schedule { "m", 1, true, MonthlyTiming { { 31 }, "08:00", "Europe/Zurich" }, MissedRunPolicy::CatchUp },
            Schedule { "w", 1, true, WeeklyTiming { { 7 }, "10:00", "UTC" }, MissedRunPolicy::CatchUp },
            Schedule { "late-once", 1, true, OnceTiming { at("2025-06-01T00:00:00Z") }, MissedRunPolicy::CatchUp } },
        now);
    auto wakeup = next_wakeup(&store);
    ASSERT_TRUE(wakeup) << wakeup.error().text();
    ASSERT_TRUE(*wakeup);
    EXPECT_EQ(format_instant(**wakeup), "2025-05-04T10:00:00Z");

    // With only the monthly schedule left, its firing becomes the wake-up.
    ASSERT_TRUE(replace_schedules(store,
        { Schedule { "m", 1, true, MonthlyTiming { { 31 }, "08:00", "Europe/Zurich" }, MissedRunPolicy::CatchUp } },
        now));
    EXPECT_EQ(format_instant(next_wakeup(&store).value().value()), "2025-05-31T06:00:00Z");
}

// The store keeps each schedule's compiled timing between requests: after an edit, the new timing must be the one
// that sets the wake-up and makes the runs, exactly as in a store loaded afresh from the same file.
TEST(KeptTimings, AnEditedScheduleFiresAtItsNewTiming)
{
    const Instant now = at("2025-04-30T12:00:00Z"); // a Wednesday
    const Schedule sunday { "b", 1, true, WeeklyTiming { { 7 }, "10:00", "UTC" }, MissedRunPolicy::CatchUp };
    struct Case {
        const char* name;
        std::vector<Schedule> edited; // replaces {"a" daily 09:00 UTC, `sunday`}
        std::string wakeup;
        std::vector<RunView> runs; // collected a day later
    };
    // In the Tokyo case 09:00 JST, at UTC+9, is midnight UTC. Every expected run is late because
    // the check comes hours after the firing. Disabling or removing "a" leaves the Sunday firing,
    // four days on, as the wake-up.
    const Case cases[] = {
        { "retimed", { daily("a", "08:00", "UTC", 2), sunday }, "2025-05-01T08:00:00Z",
            { { "2025-05-01T08:00:00Z", true } } },
        { "moved to another zone", { daily("a", "09:00", "Asia/Tokyo", 2), sunday }, "2025-05-01T00:00:00Z",
            { { "2025-05-01T00:00:00Z", true } } },
        { "made a single run",
            { Schedule { "a", 2, true, OnceTiming { at("2025-05-01T03:00:00Z") }, MissedRunPolicy::CatchUp }, sunday },
            "2025-05-01T03:00:00Z", { { "2025-05-01T03:00:00Z", true } } },
        { "disabled", { daily("a", "09:00", "UTC", 1, MissedRunPolicy::CatchUp, false), sunday },
            "2025-05-04T10:00:00Z", {} },
        { "removed", { sunday }, "2025-05-04T10:00:00Z", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Before the edit, the daily 09:00Z firing on Thursday comes before Sunday's.
        auto store = store_since(dir, { daily("a", "09:00", "UTC"), sunday }, now);
        ASSERT_EQ(format_instant(next_wakeup(&store).value().value()), "2025-05-01T09:00:00Z");
        ASSERT_TRUE(replace_schedules(store, c.edited, now));

        // A store loaded from the edited file compiles every timing afresh, so it is the reference
        // for the timings the store has kept.
        auto fresh = load_schedule_store(store.path());
        ASSERT_TRUE(fresh) << fresh.error().text();
        auto wakeup = next_wakeup(&store);
        ASSERT_TRUE(wakeup && *wakeup);
        EXPECT_EQ(format_instant(**wakeup), c.wakeup);
        // The kept store must agree with the fresh one, so a compiled timing that outlived the
        // edit would show up here.
        EXPECT_EQ(next_wakeup(&*fresh), wakeup);

        const Instant later = at("2025-05-01T12:00:00Z");
        auto runs = collect_due_runs(store, later);
        ASSERT_TRUE(runs) << runs.error().text();
        EXPECT_EQ(view(*runs), c.runs);
        auto fresh_runs = collect_due_runs(*fresh, later);
        ASSERT_TRUE(fresh_runs) << fresh_runs.error().text();
        // The fresh store, given the same file and the same instant, must make the same runs.
        EXPECT_EQ(*fresh_runs, *runs);
        // The check moved every mark: the wake-up follows them.
        EXPECT_EQ(next_wakeup(&store), next_wakeup(&*fresh));
    }
}

TEST(NextWakeup, OutsideTheSupportedYearsBothCalculationsFail)
{
    TempDir dir;
    // The mark sits at noon on the last day of year 4999, so the next 09:00 would fall in year
    // 5000, beyond the supported years.
    auto store = store_since(dir, { daily("s", "09:00", "UTC") }, at("4999-12-31T12:00:00Z"));
    auto wakeup = next_wakeup(&store);
    ASSERT_FALSE(wakeup);
    EXPECT_EQ(wakeup.error().text(), "date is outside the supported range");

    const auto before = store.state();
    // An instant in year 5000 still parses, because instants reach year 9999. Only the occurrence
    // search is bounded, and its failure leaves the store unchanged.
    auto collected = collect_due_runs(store, at("5000-01-01T10:00:00Z"));
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().text(), "date is outside the supported range");
    EXPECT_EQ(store.state(), before);
}

} // namespace
} // namespace zelvo::schedules
