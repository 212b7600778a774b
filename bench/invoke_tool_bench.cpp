// The cost of one tool call from the hosted web app: "invoke_tool" on the test connector "echo", tool "auto"
// (runs without approval), from the request handed to app::handle_invoke to the reply handed to the responder.
// The whole tool road runs: the dispatch table's name match, frame rule and argument extraction, the account
// report (the active account, so nothing changes), the call's log line, dispatch_tool_call (lookup, state,
// policy, exposure rules, the connector, cleaning, exposure record, shaping through the result store) and the
// reply's JSON.
//
// The application is the real shell (Builder + headless backend, the generated configuration) with the managed
// state set-up registers before the registry, an active account, and the ToolRegistry as set-up builds it: the
// app's approval gate and host installed, then, as the connector set build of test mode does, the result store
// session started for a signed-in account and the real EchoConnector registered. The log writes to a file in a
// temporary folder, as the program's does (the records gathered and written together by the file's writer thread,
// as in the program), and not to the console.

#include "app/dispatch.h"
#include "core/build_info.h"
#include "core/log.h"
#include "support/bench_app.h"
#include "tools/connectors/echo/echo_connector.h"
#include "tools/registry/tool_registry.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

namespace {

using namespace zelvo;
using bench::give_up;
using core::Json;

constexpr std::string_view kAccount = "bench-account";

// The folder of the log's file output, made by main and removed when the benchmarks end.
std::filesystem::path g_log_dir;

void log_to_temporary_file()
{
    char pattern[] = "/tmp/zelvo-invoke-bench-XXXXXX";
    if (!mkdtemp(pattern))
        give_up("no temporary folder for the log", std::strerror(errno));
    g_log_dir = pattern;
    log::Settings settings;
    settings.directory = g_log_dir;
    settings.console = log::Console::None;
    if (auto initialised = log::init(settings); !initialised)
        give_up("the log was not set up", initialised.error().text());
}

shell::App make_app()
{
    shell::App app = bench::make_signed_in_app(kAccount);
    app.try_state<tools::ToolRegistry>()->register_connector(
        std::make_shared<tools::connectors::echo::EchoConnector>());
    return app;
}

// The arguments the page's bridge script sends.
Json echo_auto_args()
{
    return Json { { "connectorId", "echo" }, { "toolName", "auto" },
        { "input", Json { { "message", "What is on my calendar today?" } } },
        { "conversationId", "7d2c1f0e-5b8a-4c3e-9f61-2a4b8c0d1e3f" }, { "userId", std::string(kAccount) } };
}

// One call outside the measurement: its reply, or the error text.
std::string reply_of_one_call(const shell::App& app, const shell::CallerIdentity& identity, const Json& args)
{
    std::atomic<bool> done { false };
    std::string reply;
    shell::InvokeRequest request { "invoke_tool", args, identity, shell::Responder([&](bool ok, std::string payload) {
                                      reply = (ok ? "ok " : "error ") + payload;
                                      done.store(true);
                                      done.notify_one();
                                  }) };
    app::handle_invoke(app, request);
    done.wait(false);
    return reply;
}

void BM_InvokeToolEchoAuto(benchmark::State& state)
{
    auto app = make_app();
    const auto identity = bench::hosted_app_caller();
    const Json args = echo_auto_args();
    // The echo of the input is the whole answer: the call went the whole road.
    const std::string expected = R"(ok {"echo":{"message":"What is on my calendar today?"}})";
    if (const auto reply = reply_of_one_call(app, identity, args); reply != expected) {
        state.SkipWithError(("unexpected reply: " + reply).c_str());
        return;
    }
    std::atomic<std::uint64_t> replies { 0 };
    std::atomic<std::uint64_t> failures { 0 };
    std::uint64_t sent = 0;
    for (auto _ : state) {
        shell::InvokeRequest request { "invoke_tool", args, identity,
            shell::Responder([&](bool ok, std::string payload) {
                benchmark::DoNotOptimize(payload);
                if (!ok)
                    failures.fetch_add(1);
                replies.fetch_add(1);
                replies.notify_one();
            }) };
        app::handle_invoke(app, request);
        // The reply usually comes before handle_invoke returns (nothing on this road waits); should a step
        // suspend, the call ends on the task pool and the loop waits for it here.
        ++sent;
        for (auto seen = replies.load(); seen < sent; seen = replies.load())
            replies.wait(seen);
    }
    if (failures.load() != 0)
        state.SkipWithError("a call did not reply with success");
}

} // namespace

BENCHMARK(BM_InvokeToolEchoAuto)->Repetitions(9)->DisplayAggregatesOnly(true);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    log_to_temporary_file();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    log::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(g_log_dir, ignored);
    return 0;
}
