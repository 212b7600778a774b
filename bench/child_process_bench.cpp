// Starting and waiting for a short child: the run time's child-process layer (own group, death signal, pidfd,
// both outputs read) against a bare posix_spawn and waitpid of the same program in the same process.
// Run: build/<preset>/bench/child_process_bench --benchmark_repetitions=5

#include "core/child_process.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

void BM_BareSpawnAndWait(benchmark::State& state)
{
    char program[] = "/bin/bash";
    char dash_c[] = "-c";
    char command[] = "true";
    char* argv[] = { program, dash_c, command, nullptr };
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_BareSpawnAndWait)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunChild(benchmark::State& state)
{
    for (auto _ : state) {
        auto run = zelvo::core::block_on(zelvo::core::run_child(
            zelvo::core::ChildSpec {
                .program = "/bin/bash", .args = { "-c", "true" }, .environment = zelvo::core::InheritEnvironment {} },
            { .timeout = 30s, .keep_stdout = 262'144, .keep_stderr = 262'144 }));
        if (!run) {
            state.SkipWithError(run.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(run->status);
    }
}
BENCHMARK(BM_RunChild)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
