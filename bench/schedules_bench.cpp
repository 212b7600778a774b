// The scheduled tasks' calculations and store.
//
// NextOccurrences: the next 50 occurrences of daily, weekly and monthly schedules in 20 zones, each chain
// started from the same 12 instants of 2025 (bench/cron_parser_bench.mjs computes the same occurrences with
// the npm cron-parser for comparison; both print occurrences per second).
// CollectDueRuns: one check of 1,000 daily catch_up schedules after 7 days off (7,000 runs made and committed).
// LoadAndCommit: loading a store file of 10,000 runs, and one commit of a changed snapshot of it.

#include "schedules/compile.h"
#include "schedules/cron.h"
#include "schedules/occurrences.h"
#include "schedules/rules.h"
#include "schedules/schedule_store.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

using namespace zelvo;
using namespace zelvo::schedules;

// Prints which step failed and its error text to stderr, then ends the process with status 1, so a
// failed setup or measured call stops every benchmark rather than timing a broken path.
[[noreturn]] void give_up(const char* what, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::exit(1);
}

// NextOccurrences builds one chain per zone, so each kind has 20 chains × 12 starts × 50 steps =
// 12,000 occurrences per pass; CollectDueRuns picks zones by i % 20, giving each zone 50 of its
// 1,000 schedules.
const char* const kZones[] = { "Europe/Zurich", "Europe/London", "Europe/Berlin", "Europe/Moscow", "America/New_York",
    "America/Chicago", "America/Denver", "America/Los_Angeles", "America/Sao_Paulo", "America/Santiago", "Asia/Tokyo",
    "Asia/Kolkata", "Asia/Shanghai", "Asia/Tehran", "Australia/Sydney", "Australia/Lord_Howe", "Pacific/Auckland",
    "Pacific/Chatham", "Africa/Cairo", "UTC" };
constexpr int kOccurrencesPerChain = 50;

// Parses a fixed literal into an Instant, or stops the process with the parse error.
Instant instant(const char* text)
{
    auto parsed = parse_instant(text);
    if (!parsed)
        give_up("instant", parsed.error().text());
    return *parsed;
}

// Twelve starts, one on the 15th of each month of 2025 at 13:17 UTC; for month 3, %02d yields
// "2025-03-15T13:17:00Z".
std::vector<Instant> starts()
{
    std::vector<Instant> out;
    for (int month = 1; month <= 12; ++month) {
        char text[32];
        std::snprintf(text, sizeof text, "2025-%02d-15T13:17:00Z", month);
        out.push_back(instant(text));
    }
    return out;
}

// Kind 0 gives daily, 1 weekly, and any other value monthly timings. Each timing is compiled on a
// throwaway schedule "s", and std::get throws if compile_timing yields anything but a Recurrence.
std::vector<Recurrence> recurrences(int kind)
{
    std::vector<Recurrence> out;
    for (const char* zone : kZones) {
        Timing timing;
        if (kind == 0)
            timing = DailyTiming { "02:30", zone };
        else if (kind == 1)
            timing = WeeklyTiming { { 1, 3, 5 }, "09:15", zone };
        else
            timing = MonthlyTiming { { 1, 15, 31 }, "23:45", zone };
        auto compiled = compile_timing(Schedule { "s", 1, true, timing, MissedRunPolicy::CatchUp });
        if (!compiled)
            give_up("compile_timing", compiled.error().text());
        out.push_back(std::get<Recurrence>(*compiled));
    }
    return out;
}

// state.range(0) picks the kind. The untimed digest pass uses value_or, so a failing step adds a
// default Instant instead of stopping, unlike the timed loop below.
void NextOccurrences(benchmark::State& state)
{
    auto chains = recurrences(static_cast<int>(state.range(0)));
    auto from = starts();
    // The sum of the occurrences of one pass in seconds since 1970: cron_parser_bench.mjs prints the same sum.
    std::int64_t digest = 0;
    for (const auto& recurrence : chains) {
        for (const auto& start : from) {
            Instant at = start;
            for (int i = 0; i < kOccurrencesPerChain; ++i) {
                at = next_occurrence(recurrence.cron, *recurrence.zone, at, false).value_or(Instant {});
                digest += at.seconds.time_since_epoch().count();
            }
        }
    }
    state.counters["digest"] = static_cast<double>(digest);
    std::int64_t count = 0;
    // Each chain restarts from its fixed start, so every iteration does the same work; each found
    // occurrence becomes the next call's starting point.
    for (auto _ : state) {
        for (const auto& recurrence : chains) {
            for (const auto& start : from) {
                Instant at = start;
                for (int i = 0; i < kOccurrencesPerChain; ++i) {
                    auto next = next_occurrence(recurrence.cron, *recurrence.zone, at, false);
                    if (!next)
                        give_up("next_occurrence", next.error().message);
                    at = *next;
                }
                // Keeps the chain's last instant observable so the optimizer cannot drop the
                // calls.
                benchmark::DoNotOptimize(at);
                count += kOccurrencesPerChain;
            }
        }
    }
    // Reports items as occurrences, so the output reads as occurrences per second.
    state.SetItemsProcessed(count);
}
// DenseRange(0, 2) registers three runs, with arguments 0, 1 and 2.
BENCHMARK(NextOccurrences)->ArgName("daily_weekly_monthly")->DenseRange(0, 2);

// The folder name carries the process id, and remove_all clears what an earlier process with the
// same id left there. Each benchmark creates the folder and removes it at its end.
std::filesystem::path bench_folder()
{
    auto folder = std::filesystem::temp_directory_path() / ("zelvo-schedules-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

void CollectDueRuns(benchmark::State& state)
{
    auto folder = bench_folder();
    std::vector<Schedule> schedules;
    for (int i = 0; i < 1000; ++i)
        schedules.push_back(Schedule { "schedule-" + std::to_string(i), 1, true,
            DailyTiming { "09:00", kZones[i % std::size(kZones)] }, MissedRunPolicy::CatchUp });
    const Instant since = instant("2025-03-03T12:00:00Z");
    const Instant now = instant("2025-03-10T12:00:00Z");
    std::int64_t runs = 0;
    for (auto _ : state) {
        // Deleting the file and installing the schedules at since happen outside timing, so only
        // collect_due_runs is measured, each time on the same fresh store.
        state.PauseTiming();
        std::filesystem::remove(folder / "schedules.json");
        auto store = ScheduleStore::empty(folder / "schedules.json");
        if (auto replaced = replace_schedules(store, schedules, since); !replaced)
            give_up("replace_schedules", replaced.error().text());
        state.ResumeTiming();
        auto made = collect_due_runs(store, now);
        if (!made)
            give_up("collect_due_runs", made.error().text());
        runs += static_cast<std::int64_t>(made->size());
    }
    // Average runs made per check; 7,000 if every schedule catches up one run for each of the 7
    // days.
    state.counters["runs_per_check"] = benchmark::Counter(static_cast<double>(runs) / state.iterations());
    std::filesystem::remove_all(folder);
}
BENCHMARK(CollectDueRuns)->Unit(benchmark::kMillisecond);

// A store of 100 schedules with 100 runs each, on disk.
std::filesystem::path store_of_10000_runs(const std::filesystem::path& folder)
{
    auto store = ScheduleStore::empty(folder / "schedules.json");
    std::vector<Schedule> schedules;
    for (int i = 0; i < 100; ++i)
        schedules.push_back(Schedule {
            "schedule-" + std::to_string(i), 1, true, DailyTiming { "09:00", "UTC" }, MissedRunPolicy::CatchUp });
    if (auto replaced = replace_schedules(store, schedules, instant("2025-01-01T00:00:00Z")); !replaced)
        give_up("replace_schedules", replaced.error().text());
    // Runs are added straight to a copy of the state and committed once, not made through checks.
    // Each schedule gets 100 daily runs from 2025-01-01T09:00Z, the last on 2025-04-10T09:00Z.
    Snapshot snapshot = store.state();
    for (const auto& schedule : schedules) {
        Instant at = instant("2025-01-01T09:00:00Z");
        for (int day = 0; day < 100; ++day) {
            std::string id = make_run_id(schedule.id, 1, at);
            snapshot.runs.emplace(
                id, QueuedRun { id, Occurrence { schedule.id, 1, at }, false, false, RunStatus::Succeeded, at });
            at = at.plus(std::chrono::hours { 24 });
        }
    }
    if (auto committed = commit_snapshot(store, snapshot); !committed)
        give_up("commit_snapshot", committed.error().text());
    // The store itself is discarded; callers reload it from this path.
    return store.path();
}

void LoadStore(benchmark::State& state)
{
    auto folder = bench_folder();
    auto path = store_of_10000_runs(folder);
    for (auto _ : state) {
        // Each iteration reads and parses the whole file again; the run count goes to
        // DoNotOptimize so the load cannot be removed.
        auto store = load_schedule_store(path);
        if (!store)
            give_up("load_schedule_store", store.error().text());
        benchmark::DoNotOptimize(store->runs().size());
    }
    // Measured after the loop; the file is not changed by loading.
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove_all(folder);
}
BENCHMARK(LoadStore)->Unit(benchmark::kMillisecond);

void CommitStore(benchmark::State& state)
{
    auto folder = bench_folder();
    auto path = store_of_10000_runs(folder);
    auto store = load_schedule_store(path);
    if (!store)
        give_up("load_schedule_store", store.error().text());
    // Advancing now by one second per iteration gives each manual run its own instant. Because the
    // store keeps every run, later iterations commit a slightly larger snapshot than the first.
    Instant now = instant("2025-06-01T00:00:00Z");
    for (auto _ : state) {
        // One manual run more each time: a changed snapshot, written whole.
        now = now.plus(std::chrono::seconds { 1 });
        auto run = run_now(*store, "schedule-0", now);
        if (!run)
            give_up("run_now", run.error().text());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(CommitStore)->Unit(benchmark::kMillisecond);

} // namespace

// Defines main, which reads the benchmark flags and runs each registered benchmark.
BENCHMARK_MAIN();
