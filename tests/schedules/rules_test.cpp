// The rules of the schedule set and of runs, on stores in real temporary folders, with injected instants.

#include "schedules/fixture.h"
#include "schedules/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

namespace zelvo::schedules {
namespace {

using test::at;
using test::daily;
using test::empty_store;
using test::inode_of;
using test::with_timing;
using zelvo::test::TempDir;
using zelvo::test::write_test_file;

const Instant kT0 = at("2026-03-02T08:00:00Z");
const Instant kT1 = at("2026-03-05T10:00:00Z");

// Each case starts from a store holding "kept" at revision 3 and offers a bad list at T1; the
// whole list must be refused with the error of its first offender, leaving memory and file as they
// were.
TEST(ReplaceSchedules, AllOrNothingWithTheFirstOffenderNamed)
{
    struct Case {
        const char* name;
        std::vector<Schedule> list;
        const char* error;
    };
    // In "validation before duplicates" the second "a" is a duplicate, but its time "7:00" fails
    // validation first. In "first offender in list order" the blank id comes after the unknown
    // zone, so only the zone is named. The last two cases keep revision 3 or lower: revision 2
    // fails even with identical timing, and 07:30 at revision 3 fails because the cadence changed.
    const Case cases[] = {
        { "duplicate id", { daily("a", "07:00", "UTC"), daily("b", "07:00", "UTC"), daily("a", "08:00", "UTC") },
            "duplicate schedule id: a" },
        { "validation before duplicates", { daily("a", "07:00", "UTC"), daily("a", "7:00", "UTC") },
            "time must be HH:MM: 7:00" },
        { "first offender in list order", { daily("z", "07:00", "Nowhere"), daily(" ", "07:00", "UTC") },
            "unknown timezone: Nowhere" },
        { "lower revision, identical timing", { daily("kept", "07:00", "Europe/Paris", 2) },
            "timing revision must increase when cadence changes and must never decrease: kept" },
        { "same revision, other time", { daily("kept", "07:30", "Europe/Paris", 3) },
            "timing revision must increase when cadence changes and must never decrease: kept" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = empty_store(dir);
        ASSERT_TRUE(replace_schedules(store, { daily("kept", "07:00", "Europe/Paris", 3) }, kT0));
        auto before = store.state();
        // The inode is compared as well as the state: an unchanged inode shows that no commit
        // replaced the file.
        auto inode = inode_of(store.path());
        auto replaced = replace_schedules(store, c.list, kT1);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().text(), c.error);
        EXPECT_EQ(store.state(), before);
        EXPECT_EQ(inode_of(store.path()), inode);
    }
}

// Identical and policy-only changes keep the mark at T0 and leave the pending run alone. A zone
// change, a higher revision or disabling moves the mark to `now` and skips the run, and so does
// leaving the schedule out. A zone change alone is accepted at the same revision 3.
TEST(ReplaceSchedules, RevisionsTimeMarksAndPendingRuns)
{
    // The stored schedule: revision 3, enabled, checked through T0, with one pending (manual) run of
    // revision 3. It is then replaced at `now` by `next` (or left out).
    const Schedule stored
        = with_timing(daily("s", "07:00", "Europe/Paris", 3), WeeklyTiming { { 1, 3 }, "07:00", "Europe/Paris" });
    // Copies the stored schedule, applies one edit and wraps the result, so each case states only
    // its difference.
    auto changed = [&](auto change) {
        Schedule next = stored;
        change(next);
        return std::optional<Schedule>(next);
    };
    struct Case {
        const char* name;
        std::optional<Schedule> next; // nullopt: left out of the new list
        Instant now;
        std::optional<Instant> checked_through; // nullopt: the replace fails (or the schedule is gone)
        RunStatus pending_run_becomes;
    };
    const Case cases[] = {
        { "identical", stored, kT1, kT0, RunStatus::Pending },
        { "policy only", changed([](Schedule& s) { s.missed_run_policy = MissedRunPolicy::RunOnce; }), kT1, kT0,
            RunStatus::Pending },
        { "time zone only", changed([](Schedule& s) { std::get<WeeklyTiming>(s.timing).timezone = "Europe/Berlin"; }),
            kT1, kT1, RunStatus::Skipped },
        { "higher revision, identical timing", changed([](Schedule& s) { s.timing_revision = 4; }), kT1, kT1,
            RunStatus::Skipped },
        { "higher revision, new days", changed([](Schedule& s) {
             s.timing_revision = 9;
             std::get<WeeklyTiming>(s.timing).days = { 3, 1 };
         }),
            kT1, kT1, RunStatus::Skipped },
        { "disabled", changed([](Schedule& s) { s.enabled = false; }), kT1, kT1, RunStatus::Skipped },
        { "time zone only with a clock behind the mark",
            changed([](Schedule& s) { std::get<WeeklyTiming>(s.timing).timezone = "Europe/Berlin"; }),
            at("2026-03-01T00:00:00Z"), kT0, RunStatus::Skipped },
        { "left out", std::nullopt, kT1, std::nullopt, RunStatus::Skipped },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = empty_store(dir);
        ASSERT_TRUE(replace_schedules(store, { stored }, kT0));
        // One second after T0, so the run's updated_at is later than the mark. In the case with
        // the clock behind, max(T0+1s, March 1) keeps it at T0+1s.
        auto run = run_now(store, "s", kT0.plus(std::chrono::seconds { 1 }));
        ASSERT_TRUE(run);

        std::vector<Schedule> list;
        if (c.next)
            list.push_back(*c.next);
        auto replaced = replace_schedules(store, list, c.now);
        ASSERT_TRUE(replaced) << replaced.error().text();
        if (c.checked_through) {
            EXPECT_EQ(format_instant(store.schedules().at("s").checked_through), format_instant(*c.checked_through));
            EXPECT_EQ(store.schedules().at("s").schedule, *c.next);
        } else {
            EXPECT_FALSE(store.schedules().contains("s"));
        }
        const QueuedRun& after = store.runs().at(run->run_id);
        EXPECT_EQ(after.status, c.pending_run_becomes);
        // A skipped run takes the later of its old time and `now`: for now = T1 that is T1. A run
        // that stays pending keeps its own time.
        EXPECT_EQ(after.updated_at,
            c.pending_run_becomes == RunStatus::Skipped ? std::max(run->updated_at, c.now) : run->updated_at);
    }
}

// Replacing a disabled schedule with the same disabled schedule still moves the mark from T0 to
// T1. Re-enabling it on March 9 sets the mark to that instant, so days spent disabled are not
// caught up despite the CatchUp policy.
TEST(ReplaceSchedules, BothDisabledMovesTheMarkAndReenablingStartsFromNow)
{
    TempDir dir;
    auto store = empty_store(dir);
    ASSERT_TRUE(replace_schedules(store, { daily("s", "07:00", "UTC", 1, MissedRunPolicy::CatchUp, false) }, kT0));
    ASSERT_TRUE(replace_schedules(store, { daily("s", "07:00", "UTC", 1, MissedRunPolicy::CatchUp, false) }, kT1));
    EXPECT_EQ(store.schedules().at("s").checked_through, kT1);
    Instant later = at("2026-03-09T00:00:00Z");
    ASSERT_TRUE(replace_schedules(store, { daily("s", "07:00", "UTC") }, later));
    EXPECT_EQ(store.schedules().at("s").checked_through, later);
}

// 09:00 at +02:00 and 07:00Z are the same instant, so the second replace is no change: the mark
// stays at T0 and the pending run survives. One second later at unchanged revision 1 is a cadence
// change and is refused.
TEST(ReplaceSchedules, OnceTimingsCompareAsInstants)
{
    TempDir dir;
    auto store = empty_store(dir);
    Schedule once { "o", 1, true, OnceTiming { at("2026-04-01T09:00:00+02:00") }, MissedRunPolicy::RunOnce };
    ASSERT_TRUE(replace_schedules(store, { once }, kT0));
    ASSERT_TRUE(run_now(store, "o", kT0));

    once.timing = OnceTiming { at("2026-04-01T07:00:00Z") }; // the same instant
    ASSERT_TRUE(replace_schedules(store, { once }, kT1));
    EXPECT_EQ(store.schedules().at("o").checked_through, kT0);
    EXPECT_EQ(pending_runs(store).size(), 1u);

    once.timing = OnceTiming { at("2026-04-01T07:00:01Z") };
    auto moved = replace_schedules(store, { once }, kT1);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), "timing revision must increase when cadence changes and must never decrease: o");
}

TEST(ReplaceSchedules, SettledAndActiveRunsOutliveTheirSchedule)
{
    TempDir dir;
    auto store = empty_store(dir);
    ASSERT_TRUE(replace_schedules(store, { daily("s", "07:00", "UTC") }, kT0));
    auto first = run_now(store, "s", kT0).value();
    // One second apart, because a second run_now at the same instant would return the first run
    // instead of making a new one.
    auto second = run_now(store, "s", kT0.plus(std::chrono::seconds { 1 })).value();
    ASSERT_TRUE(report_run_status(store, first.run_id, RunStatus::Accepted, kT0));
    ASSERT_TRUE(report_run_status(store, second.run_id, RunStatus::Accepted, kT0));
    ASSERT_TRUE(report_run_status(store, second.run_id, RunStatus::Succeeded, kT0));

    // The empty list removes the schedule, but runs already accepted or finished keep their
    // status, and none is deleted.
    ASSERT_TRUE(replace_schedules(store, {}, kT1));
    EXPECT_TRUE(store.schedules().empty());
    EXPECT_EQ(store.runs().at(first.run_id).status, RunStatus::Accepted);
    EXPECT_EQ(store.runs().at(second.run_id).status, RunStatus::Succeeded);
    EXPECT_EQ(store.runs().size(), 2u);
}

TEST(RunNow, ManualRunsAreIdempotentPerInstant)
{
    TempDir dir;
    auto store = empty_store(dir);
    Schedule past_once { "o", 2, true, OnceTiming { at("2020-01-01T00:00:00Z") }, MissedRunPolicy::CatchUp };
    // "d" is disabled, "o" is a once schedule whose instant lies in the past, and "s" is enabled
    // at revision 5.
    ASSERT_TRUE(replace_schedules(store,
        { daily("d", "07:00", "UTC", 1, MissedRunPolicy::CatchUp, false), past_once, daily("s", "07:00", "UTC", 5) },
        kT0));

    // A disabled schedule and an unknown id are refused with the same text.
    for (const char* id : { "d", "unknown" }) {
        auto refused = run_now(store, id, kT1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "invalid schedule storage: schedule is missing or disabled");
    }

    Instant now = at("2026-03-05T10:00:00.25Z");
    auto run = run_now(store, "s", now);
    ASSERT_TRUE(run) << run.error().text();
    // The id carries the schedule id, its revision and the instant to the millisecond, so
    // 10:00:00.25Z appears as 10:00:00.250+00:00.
    EXPECT_EQ(run->run_id, "1:s:5:2026-03-05T10:00:00.250+00:00");
    EXPECT_EQ(run->occurrence, (Occurrence { "s", 5, now }));
    EXPECT_TRUE(run->manual);
    EXPECT_FALSE(run->late);
    EXPECT_EQ(run->status, RunStatus::Pending);
    EXPECT_EQ(run->updated_at, now);
    // A manual run does not move the schedule's mark.
    EXPECT_EQ(store.schedules().at("s").checked_through, kT0);

    // The same instant again: the existing run, unchanged, and no write, even after it moved on.
    ASSERT_TRUE(report_run_status(store, run->run_id, RunStatus::Accepted, now));
    auto inode = inode_of(store.path());
    auto again = run_now(store, "s", now);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, RunStatus::Accepted);
    EXPECT_EQ(inode_of(store.path()), inode);

    // A once schedule whose instant is long past can still be run by hand.
    EXPECT_TRUE(run_now(store, "o", now));
}

TEST(ReportRunStatus, EveryTransition)
{
    // The statuses a run is driven through to reach each one.
    const std::map<RunStatus, std::vector<RunStatus>> paths = {
        { RunStatus::Pending, {} },
        { RunStatus::Accepted, { RunStatus::Accepted } },
        { RunStatus::Running, { RunStatus::Accepted, RunStatus::Running } },
        { RunStatus::Succeeded, { RunStatus::Accepted, RunStatus::Succeeded } },
        { RunStatus::Failed, { RunStatus::Accepted, RunStatus::Running, RunStatus::Failed } },
        { RunStatus::Interrupted, { RunStatus::Accepted, RunStatus::Interrupted } },
        { RunStatus::Skipped, { RunStatus::Skipped } },
    };
    // Allowed changes besides same-status reports.
    const std::map<RunStatus, std::vector<RunStatus>> allowed = {
        { RunStatus::Pending, { RunStatus::Accepted, RunStatus::Skipped } },
        { RunStatus::Accepted,
            { RunStatus::Running, RunStatus::Succeeded, RunStatus::Failed, RunStatus::Interrupted } },
        { RunStatus::Running, { RunStatus::Succeeded, RunStatus::Failed, RunStatus::Interrupted } },
    };
    TempDir dir;
    auto store = empty_store(dir);
    ASSERT_TRUE(replace_schedules(store, { daily("s", "07:00", "UTC") }, kT0));
    // Each pair gets its own run one second later than the last, so run_now never returns an
    // earlier run. The seven statuses give 49 pairs.
    int second = 0;
    for (const auto& [from, path] : paths) {
        for (const auto& [to, unused] : paths) {
            SCOPED_TRACE(std::string(run_status_name(from)) + " -> " + std::string(run_status_name(to)));
            Instant born = kT0.plus(std::chrono::seconds { ++second });
            auto run = run_now(store, "s", born).value();
            for (RunStatus step : path)
                ASSERT_TRUE(report_run_status(store, run.run_id, step, born));
            auto inode = inode_of(store.path());
            // Reported with a clock behind the run's time: updated_at must not move back.
            auto reported = report_run_status(store, run.run_id, to, kT0);
            // Skipped, Succeeded, Failed and Interrupted have no entry in `allowed`, so any change
            // away from them must be refused.
            bool is_allowed = allowed.contains(from) && std::ranges::count(allowed.at(from), to) == 1;
            if (from == to) {
                EXPECT_TRUE(reported);
                EXPECT_EQ(inode_of(store.path()), inode);
            } else if (is_allowed) {
                ASSERT_TRUE(reported) << reported.error().text();
                EXPECT_EQ(store.runs().at(run.run_id).status, to);
                EXPECT_EQ(store.runs().at(run.run_id).updated_at, born);
            } else {
                ASSERT_FALSE(reported);
                EXPECT_EQ(reported.error().text(),
                    "invalid run transition from " + std::string(run_status_title(from)) + " to "
                        + std::string(run_status_title(to)));
                EXPECT_EQ(store.runs().at(run.run_id).status, from);
            }
        }
    }
    auto unknown = report_run_status(store, "1:s:1:2000-01-01T00:00:00+00:00", RunStatus::Accepted, kT1);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "unknown run: 1:s:1:2000-01-01T00:00:00+00:00");

    // Reported with a clock ahead of the run's time, updated_at does move forward.
    auto later = run_now(store, "s", kT1).value();
    ASSERT_TRUE(report_run_status(store, later.run_id, RunStatus::Accepted, at("2026-03-06T00:00:00Z")));
    EXPECT_EQ(store.runs().at(later.run_id).updated_at, at("2026-03-06T00:00:00Z"));
}

// Runs are ordered by scheduled instant, and equal instants by the bytes of their run ids.
TEST(RunListings, SortedByScheduledTimeThenRunIdBytes)
{
    TempDir dir;
    auto store = empty_store(dir);
    ASSERT_TRUE(replace_schedules(store, { daily("aa", "07:00", "UTC"), daily("b", "07:00", "UTC") }, kT0));
    Instant early = at("2026-03-03T00:00:00Z");
    auto late_aa = run_now(store, "aa", kT1).value();
    // Made after late_aa, yet it lists before it because its instant is earlier. It shares its
    // instant with early_b, so only the id bytes decide between those two.
    auto early_aa = run_now(store, "aa", early).value(); // "2:aa:..." sorts after "1:b:..."
    auto early_b = run_now(store, "b", early).value();
    auto accepted = run_now(store, "b", kT0).value();
    ASSERT_TRUE(report_run_status(store, accepted.run_id, RunStatus::Accepted, kT1));
    auto running = run_now(store, "aa", kT0).value();
    ASSERT_TRUE(report_run_status(store, running.run_id, RunStatus::Accepted, kT1));
    ASSERT_TRUE(report_run_status(store, running.run_id, RunStatus::Running, kT1));

    auto ids = [](const std::vector<QueuedRun>& runs) {
        std::vector<std::string> out;
        for (const auto& run : runs)
            out.push_back(run.run_id);
        return out;
    };
    // The accepted and running runs are absent from the pending list. The unsettled list holds
    // exactly those two, both at T0, ordered by id.
    EXPECT_EQ(ids(pending_runs(store)), (std::vector<std::string> { early_b.run_id, early_aa.run_id, late_aa.run_id }));
    EXPECT_EQ(ids(unsettled_runs(store)), (std::vector<std::string> { accepted.run_id, running.run_id }));
}

TEST(RuleCommits, AFailedWriteChangesNothingAndTheRetrySucceeds)
{
    TempDir dir;
    auto store = empty_store(dir);
    // The account folder's place is taken by a regular file: creating the folder fails, also for root.
    write_test_file(dir / "account", "not a folder");
    // The parent folder cannot be created, so the commit fails with an I/O error and memory stays
    // empty.
    auto replaced = replace_schedules(store, { daily("s", "07:00", "UTC") }, kT0);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().text().starts_with("schedule storage I/O failed: ")) << replaced.error().text();
    EXPECT_TRUE(store.schedules().empty());

    std::filesystem::remove(dir / "account");
    // The retry with the obstacle gone creates the folder and the file.
    ASSERT_TRUE(replace_schedules(store, { daily("s", "07:00", "UTC") }, kT0));
    EXPECT_TRUE(std::filesystem::exists(store.path()));
    EXPECT_EQ(store.schedules().size(), 1u);
}

} // namespace
} // namespace zelvo::schedules
