// The cost of the whole tool road to a local tool server against the bare client call it ends in: "invoke_tool"
// on server-everything's "echo" over stdio, from the request handed to app::handle_invoke to the reply handed to
// the responder, against mcp::Session::call_tool on a session of this library to a server-everything child of its
// own. The goal: the road at most 1.1 times the bare call's time. Each side starts its call on the benchmark's
// thread as the thread that delivers page calls starts a command's task (spawn_here) and waits for the answer on
// a one-shot channel (see await_answer), so the two differ only in the road itself.
//
// The application is bench::make_signed_in_app's (bench/support/bench_app.h), its data folders in a temporary
// directory. The server is added the way the page adds it: "save_mcp_server" (a stdio server
// running server-everything), "connect_connector" on "mcp-everything", then "always_allow_tool" for "echo" from
// the settings overlay, so the calls run without an approval prompt (a prompt would stall the benchmark: the
// check call before the measurement fails after 60 seconds instead).
//
// The two benchmarks are repeated in a random interleaving in one run (main turns it on unless asked otherwise):
//   build/<preset>/bench/mcp_invoke_tool_bench
// and compare the medians of BM_InvokeToolMcpEcho and BM_BareClientEchoCall. Run it also pinned to two CPUs, as
// on a small machine or in a container limited to two (the server inherits the pinning):
//   taskset -c 0,1 build/<preset>/bench/mcp_invoke_tool_bench
// The task pool then has two threads (core/usable_cpus.h); the line "task_threads" of the run's context (before
// the table) shows how many it had.

#include "app/dispatch.h"
#include "core/build_info.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "core/runtime.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "shell/window_labels.h"
#include "support/bench_app.h"
#include "support/line_child.h"
#include "tools/registry/tool_registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace zelvo;
using namespace std::chrono_literals;
using bench::call;
using bench::hosted_app_caller;
using core::Json;

constexpr std::string_view kAccount = "bench-account";
const std::string kServer
    = std::string(ZV_TESTS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// The temporary folder of the program's data folders and log, made by main and removed when the benchmarks end.
std::filesystem::path g_home;

// The settings overlay, a local page.
shell::CallerIdentity settings_caller()
{
    shell::CallerIdentity identity;
    identity.webview_label = std::string(shell::kSettingsOverlayLabel);
    identity.window_label = "zelvo-window";
    identity.source.local = true;
    identity.source.url = "zelvo://localhost/index.html";
    return identity;
}

// server-everything over stdio, as the page saves it.
Json everything_server()
{
    return Json { { "id", "everything" }, { "display_name", "Everything" }, { "transport", "stdio" },
        { "command", ZV_NODE_BIN }, { "args", Json::array({ kServer, "stdio" }) }, { "env", Json::object() },
        { "secret_env", Json::array() } };
}

// The arguments the page's bridge script sends.
Json echo_args()
{
    return Json { { "connectorId", "mcp-everything" }, { "toolName", "echo" },
        { "input", Json { { "message", "benchmark" } } }, { "conversationId", "7d2c1f0e-5b8a-4c3e-9f61-2a4b8c0d1e3f" },
        { "userId", std::string(kAccount) } };
}

// Both sides start their call on this thread the way the thread that delivers page calls does (spawn_here: the
// task runs here until it first waits) and wait here for its answer in the same way, a one-shot channel's
// blocking receive; the answer is sent from whichever thread ends the call.
bool await_answer(core::OneshotReceiver<bool>& answer)
{
    auto ok = answer.blocking_recv();
    return ok && *ok;
}

// The application with server-everything saved, connected and its echo always allowed; an error text otherwise.
struct Road {
    std::optional<shell::App> app;
    std::string error;
};

Road set_up_road()
{
    Road road;
    auto app = bench::make_signed_in_app(kAccount);
    const auto page = hosted_app_caller();
    const std::string user(kAccount);
    const std::vector<std::pair<std::string, std::pair<shell::CallerIdentity, Json>>> steps {
        { "save_mcp_server", { page, Json { { "server", everything_server() } } } },
        { "connect_connector", { page, Json { { "connectorId", "mcp-everything" }, { "userId", user } } } },
        { "always_allow_tool",
            { settings_caller(), Json { { "connectorId", "mcp-everything" }, { "toolName", "echo" } } } },
    };
    for (const auto& [command, step] : steps) {
        const auto reply = call(app, step.first, command, step.second);
        if (!reply.starts_with("ok ")) {
            road.error = command + ": " + reply;
            return road;
        }
    }
    road.app = app;
    return road;
}

void BM_InvokeToolMcpEcho(benchmark::State& state)
{
    static const Road road = set_up_road();
    if (!road.app) {
        state.SkipWithError(road.error.c_str());
        return;
    }
    const shell::App& app = *road.app;
    const auto identity = hosted_app_caller();
    const Json args = echo_args();
    // The server's echo is in the reply: the call went the whole road.
    for (int i = 0; i < 20; ++i) {
        const auto reply = call(app, identity, "invoke_tool", args);
        if (!reply.starts_with("ok ") || reply.find("Echo: benchmark") == std::string::npos) {
            state.SkipWithError(("unexpected reply: " + reply).c_str());
            return;
        }
    }
    for (auto _ : state) {
        auto [done, answer] = core::make_oneshot<bool>();
        shell::InvokeRequest request { "invoke_tool", args, identity,
            shell::Responder(
                [done = std::make_shared<core::OneshotSender<bool>>(std::move(done))](bool ok, std::string payload) {
                    benchmark::DoNotOptimize(payload);
                    done->send(ok);
                }) };
        app::handle_invoke(app, request);
        if (!await_answer(answer)) {
            state.SkipWithError("a call did not reply with success");
            return;
        }
    }
}
BENCHMARK(BM_InvokeToolMcpEcho)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0)->Repetitions(9);

// A named coroutine: g++ 12 may free a lambda coroutine's by-value parameter twice.
core::Task<Result<std::unique_ptr<mcp::Session>>> open_session(mcp::StdioServerSpec spec)
{
    auto transport = co_await mcp::start_stdio_transport(std::move(spec));
    if (!transport)
        co_return fail(std::move(transport.error()));
    co_return co_await mcp::Session::start(std::move(*transport), {}, 30s);
}

std::unique_ptr<mcp::Session> start_session()
{
    mcp::StdioServerSpec spec;
    spec.program = ZV_NODE_BIN;
    spec.args = { kServer, "stdio" };
    const char* path = std::getenv("PATH");
    spec.environment.push_back({ "PATH", path ? path : "/usr/bin:/bin" });
    auto opened = core::block_on(open_session(std::move(spec)));
    return opened ? std::move(*opened) : nullptr;
}

// The bare call as a task, started the way the road's task is started: tells `done` whether it succeeded.
core::Task<void> bare_echo_call(mcp::Session& session, const Json& input, core::OneshotSender<bool> done)
{
    auto result = co_await session.call_tool("echo", input, 30s);
    done.send(result.has_value());
}

void BM_BareClientEchoCall(benchmark::State& state)
{
    static auto session = start_session();
    if (!session) {
        state.SkipWithError("server-everything did not start");
        return;
    }
    const Json input = { { "message", "benchmark" } };
    for (int i = 0; i < 20; ++i)
        (void)core::block_on(session->call_tool("echo", input, 30s));
    for (auto _ : state) {
        auto [done, answer] = core::make_oneshot<bool>();
        core::spawn_here(bare_echo_call(*session, input, std::move(done)));
        if (!await_answer(answer)) {
            state.SkipWithError("a bare call failed");
            return;
        }
    }
}
BENCHMARK(BM_BareClientEchoCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0)->Repetitions(9);

} // namespace

int main(int argc, char** argv)
{
    // The two benchmarks alternate in one run unless the command line says otherwise.
    if (!bench::initialize_interleaved(argc, argv))
        return 1;
    g_home = bench::use_temporary_home("zelvo-mcp-invoke-bench");
    benchmark::AddCustomContext("task_threads", std::to_string(core::task_thread_count()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    log::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(g_home, ignored);
    return 0;
}
