// tools/call over stdio to server-everything's "echo": this library's client against the pinned SDK's client
// (bench/mcp_sdk_echo_client.mjs), both talking to their own server-everything child.
// Run: build/<preset>/bench/mcp_stdio_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//        --benchmark_report_aggregates_only=true
// and compare the medians (the goal: ours at most 0.8 of the SDK's time per call).

#include "core/runtime.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "support/line_child.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using zelvo::core::Json;

const std::string kServer
    = std::string(ZV_TESTS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kSdkClient = std::string(ZV_BENCH_DIR) + "/mcp_sdk_echo_client.mjs";

std::unique_ptr<zelvo::mcp::Session> start_session()
{
    zelvo::mcp::StdioServerSpec spec;
    spec.program = ZV_NODE_BIN;
    spec.args = { kServer, "stdio" };
    const char* path = std::getenv("PATH");
    spec.environment.push_back({ "PATH", path ? path : "/usr/bin:/bin" });
    auto opened = zelvo::core::block_on(
        [](zelvo::mcp::StdioServerSpec spec) -> zelvo::core::Task<zelvo::Result<std::unique_ptr<zelvo::mcp::Session>>> {
            auto transport = co_await zelvo::mcp::start_stdio_transport(std::move(spec));
            if (!transport)
                co_return zelvo::fail(std::move(transport.error()));
            co_return co_await zelvo::mcp::Session::start(std::move(*transport), {}, 30s);
        }(std::move(spec)));
    return opened ? std::move(*opened) : nullptr;
}

void BM_OurClientEchoCall(benchmark::State& state)
{
    static auto session = start_session();
    if (!session) {
        state.SkipWithError("server-everything did not start");
        return;
    }
    const Json input = { { "message", "benchmark" } };
    for (int i = 0; i < 20; ++i)
        (void)zelvo::core::block_on(session->call_tool("echo", input, 30s));
    for (auto _ : state) {
        auto result = zelvo::core::block_on(session->call_tool("echo", input, 30s));
        if (!result) {
            state.SkipWithError(result.error().text().c_str());
            return;
        }
    }
}
BENCHMARK(BM_OurClientEchoCall)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The SDK client in its own Node process, asked for batches of calls; only its own measured time counts.
class SdkClient {
public:
    SdkClient()
        : m_child(ZV_NODE_BIN, { "node", kSdkClient, ZV_NODE_BIN, kServer })
        , m_ready(m_child.read_line() == "ready")
    {
    }
    bool ready() const { return m_ready; }
    // Seconds the SDK took for `count` calls.
    double run(int count) { return std::stod(m_child.ask(std::to_string(count))) / 1e9; }

private:
    zelvo::bench::LineChild m_child;
    bool m_ready;
};

void BM_SdkClientEchoCall(benchmark::State& state)
{
    static auto* client = new SdkClient();
    if (!client->ready()) {
        state.SkipWithError("the SDK client did not start");
        return;
    }
    client->run(20);
    for (auto _ : state)
        state.SetIterationTime(client->run(1));
}
BENCHMARK(BM_SdkClientEchoCall)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
