// The schedules coordinator's answer to an authorize-tool-call request, which precedes every tool call of a
// scheduled run: one round trip through request_coordinator (queue, coordinator task, job on the blocking pool,
// one-shot reply) with the account's store loaded: 1,000 daily schedules and 10,000 runs. Goal: median under 1 ms.

#include "account/active_account.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/runtime.h"
#include "schedules/coordinator.h"
#include "schedules/schedule_store.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

using namespace zelvo;
using namespace zelvo::schedules;

[[noreturn]] void give_up(const char* what, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::exit(1);
}

constexpr int kSchedules = 1000;
constexpr int kRunsPerSchedule = 10;

// 1,000 daily schedules (checked up to now) and ten manual runs of each, the last of schedule 0 accepted and the
// others settled.
Snapshot big_snapshot(const Instant& now, std::string& accepted_run)
{
    Snapshot snapshot;
    for (int i = 0; i < kSchedules; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "s%04d", i);
        char time[8];
        std::snprintf(time, sizeof time, "%02d:%02d", (i / 60) % 24, i % 60);
        Schedule schedule { id, 1, true, DailyTiming { time, "UTC" }, MissedRunPolicy::CatchUp };
        snapshot.schedules.emplace(id, ScheduleEntry { schedule, now });
        for (int k = 0; k < kRunsPerSchedule; ++k) {
            Occurrence occurrence { id, 1, now.plus(std::chrono::seconds(-3600 * (k + 1))) };
            QueuedRun run { make_run_id(id, 1, occurrence.scheduled_for), occurrence, true, false, RunStatus::Succeeded,
                now };
            if (i == 0 && k == 0) {
                run.status = RunStatus::Accepted;
                accepted_run = run.run_id;
            }
            snapshot.runs.emplace(run.run_id, run);
        }
    }
    return snapshot;
}

void BM_AuthorizeToolCall(benchmark::State& state)
{
    char pattern[] = "/tmp/zelvo-coordinator-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        give_up("mkdtemp", "failed");
    std::filesystem::path dir = pattern;
    std::string run;
    auto now = Instant::from_system(std::chrono::system_clock::now());
    auto written = core::write_file_atomically(dir / "schedules.json", snapshot_text(big_snapshot(now, run)));
    if (!written)
        give_up("write", written.error().text());

    account::ActiveAccount active;
    auto account = account::validate_account_id("bench-account").value();
    account::switch_active_account(active, account);
    CoordinatorSetup setup;
    setup.loader = [dir](const account::AccountId&) -> Result<ScheduleStore> {
        auto store = load_schedule_store(dir / "schedules.json");
        if (!store)
            return fail(store.error().to_error());
        return std::move(*store);
    };
    setup.notify = [](const std::string&) -> Result<void> { return {}; };
    setup.clock = &core::system_clock();
    auto handle = spawn_coordinator(active, std::move(setup));

    auto connected = core::block_on(request_coordinator(handle, Connect { account, 1 }));
    if (!connected)
        give_up("connect", connected.error().text());
    auto connection = std::get<Connected>(*connected).connection_id;
    auto registered = core::block_on(register_execution_context(
        handle, ScheduleExecutionContext { run, { "echo", "filesystem" }, { "filesystem" }, true }));
    if (!registered)
        give_up("register", registered.error().text());

    const ScheduleToolContext context { connection, run };
    for (auto _ : state) {
        auto permit = core::block_on(authorize_tool_call(handle, context, "filesystem"));
        if (!permit)
            give_up("authorize", permit.error().text());
        benchmark::DoNotOptimize(permit);
    }
    stop_schedule_coordinator(*handle);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace

BENCHMARK(BM_AuthorizeToolCall)->Unit(benchmark::kMicrosecond)->Repetitions(9)->DisplayAggregatesOnly(true);

BENCHMARK_MAIN();
