// The schedules coordinator's answer to an authorize-tool-call request, which precedes every tool call of a
// scheduled run: one round trip through authorize_tool_call (queue, coordinator task, one-shot reply) with the
// account's store loaded from its file by the product's loader path. The caller is arranged as the product's:
// "invoke_tool" is a task that the thread delivering page calls starts with spawn_here, and it asks for the permit
// in that first stretch; the time is taken inside the task, from just before the request until the permit is in
// its hands (on whichever thread it then runs), so the benchmark thread's own wake-up is not counted. The arguments are
// the number of daily schedules and of runs (spread evenly over the schedules, the first run of schedule 0
// accepted, the rest settled): 100 / 1,000 / 5,000 schedules with 10,000 runs show how the answer grows with the
// schedules, 1,000 schedules with 100,000 runs how it grows with the runs. Goal: median under 100 µs at 1,000
// schedules and 10,000 runs, and the same at every size.

#include "account/active_account.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/oneshot.h"
#include "core/runtime.h"
#include "schedules/coordinator.h"
#include "schedules/schedule_store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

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

// `schedules` daily schedules (checked up to now) at times spread over the day, and `runs` manual runs dealt to
// them in turn, an hour apart per schedule; the first run of schedule 0 is accepted, the others succeeded.
Snapshot big_snapshot(int schedules, int runs, const Instant& now, std::string& accepted_run)
{
    Snapshot snapshot;
    std::vector<std::string> ids;
    for (int i = 0; i < schedules; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "s%05d", i);
        char time[8];
        std::snprintf(time, sizeof time, "%02d:%02d", (i / 60) % 24, i % 60);
        Schedule schedule { id, 1, true, DailyTiming { time, "UTC" }, MissedRunPolicy::CatchUp };
        snapshot.schedules.emplace(id, ScheduleEntry { schedule, now });
        ids.emplace_back(id);
    }
    for (int r = 0; r < runs; ++r) {
        const std::string& id = ids[static_cast<std::size_t>(r % schedules)];
        Occurrence occurrence { id, 1, now.plus(std::chrono::seconds(-3600 * (r / schedules + 1))) };
        QueuedRun run { make_run_id(id, 1, occurrence.scheduled_for), occurrence, true, false, RunStatus::Succeeded,
            now };
        if (r == 0) {
            run.status = RunStatus::Accepted;
            accepted_run = run.run_id;
        }
        snapshot.runs.emplace(run.run_id, run);
    }
    return snapshot;
}

// One store file per size, written once per process (Google Benchmark calls the body once per repetition and
// while it sizes the iterations); every call still loads it through a coordinator of its own.
struct StoreFile {
    std::filesystem::path dir;
    std::string accepted_run;
};

class StoreFiles {
public:
    ~StoreFiles()
    {
        for (const auto& [size, file] : m_files) {
            std::error_code ignored;
            std::filesystem::remove_all(file.dir, ignored);
        }
    }

    const StoreFile& get(int schedules, int runs)
    {
        auto key = std::make_pair(schedules, runs);
        if (auto found = m_files.find(key); found != m_files.end())
            return found->second;
        char pattern[] = "/tmp/zelvo-coordinator-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            give_up("mkdtemp", "failed");
        StoreFile file { pattern, {} };
        auto now = Instant::from_system(std::chrono::system_clock::now());
        auto text = snapshot_text(big_snapshot(schedules, runs, now, file.accepted_run));
        if (auto written = core::write_file_atomically(file.dir / kStoreFileName, text); !written)
            give_up("write", written.error().text());
        return m_files.emplace(key, std::move(file)).first->second;
    }

private:
    std::map<std::pair<int, int>, StoreFile> m_files;
};

StoreFiles g_files;

// One permit request as "invoke_tool" makes it; its time goes back to the benchmark thread on `timed`.
core::Task<void> timed_request(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, ScheduleToolContext context, core::OneshotSender<double> timed)
{
    auto start = std::chrono::steady_clock::now();
    auto permit = co_await authorize_tool_call(std::move(handle), std::move(context), "filesystem");
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!permit)
        give_up("authorize", permit.error().text());
    benchmark::DoNotOptimize(permit);
    timed.send(seconds);
}

// Starts the request on this thread as the page-call thread starts a command, and waits for its time.
double run_timed_request(const std::shared_ptr<ScheduleCoordinatorHandle>& handle, const ScheduleToolContext& context)
{
    auto [timed, time] = core::make_oneshot<double>();
    core::spawn_here(timed_request(handle, context, std::move(timed)));
    auto seconds = time.blocking_recv();
    if (!seconds)
        give_up("authorize", seconds.error().text());
    return *seconds;
}

void BM_AuthorizeToolCall(benchmark::State& state)
{
    const auto& file = g_files.get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));

    account::ActiveAccount active;
    auto account = account::validate_account_id("bench-account").value();
    account::switch_active_account(active, account);
    CoordinatorSetup setup;
    setup.loader = [dir = file.dir](const account::AccountId&) -> Result<ScheduleStore> {
        auto store = load_schedule_store(dir / kStoreFileName);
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
        handle, ScheduleExecutionContext { file.accepted_run, { "echo", "filesystem" }, { "filesystem" }, true }));
    if (!registered)
        give_up("register", registered.error().text());

    const ScheduleToolContext context { connection, file.accepted_run };
    for (auto _ : state)
        state.SetIterationTime(run_timed_request(handle, context));
    stop_schedule_coordinator(*handle);
}

} // namespace

BENCHMARK(BM_AuthorizeToolCall)
    ->ArgNames({ "schedules", "runs" })
    ->Args({ 100, 10'000 })
    ->Args({ 1'000, 10'000 })
    ->Args({ 5'000, 10'000 })
    ->Args({ 1'000, 100'000 })
    ->UseManualTime() // timed inside the requesting task (see above)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->DisplayAggregatesOnly(true);

BENCHMARK_MAIN();
