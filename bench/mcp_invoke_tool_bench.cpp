// The cost of the whole tool road to a local tool server against the bare client call it ends in: "invoke_tool"
// on server-everything's "echo" over stdio, from the request handed to app::handle_invoke to the reply handed to
// the responder, against mcp::Session::call_tool on a session of this library to a server-everything child of its
// own. The goal: the road at most 1.1 times the bare call's time.
//
// The application is bench::make_signed_in_app's (bench/support/bench_app.h), its data folders in a temporary
// directory. The server is added the way the page adds it: "save_mcp_server" (a stdio server
// running server-everything), "connect_connector" on "mcp-everything", then "always_allow_tool" for "echo" from
// the settings overlay, so the calls run without an approval prompt (a prompt would stall the benchmark: the
// check call before the measurement fails after 60 seconds instead).
//
// The two benchmarks are repeated in a random interleaving in one run (main turns it on unless asked otherwise):
//   build/<preset>/bench/mcp_invoke_tool_bench
// and compare the medians of BM_InvokeToolMcpEcho and BM_BareClientEchoCall.

#include "app/dispatch.h"
#include "core/build_info.h"
#include "core/log.h"
#include "core/runtime.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "shell/window_labels.h"
#include "support/bench_app.h"
#include "support/line_child.h"
#include "tools/registry/tool_registry.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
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
        // The call waits for the server: it ends on the task pool and the loop waits for its reply here.
        ++sent;
        for (auto seen = replies.load(); seen < sent; seen = replies.load())
            replies.wait(seen);
    }
    if (failures.load() != 0)
        state.SkipWithError("a call did not reply with success");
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
        auto result = core::block_on(session->call_tool("echo", input, 30s));
        if (!result) {
            state.SkipWithError(result.error().text().c_str());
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    log::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(g_home, ignored);
    return 0;
}
