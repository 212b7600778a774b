// tools/call over stdio to server-everything's "echo": this library's client against the pinned SDK's client
// (bench/mcp_sdk_echo_client.mjs), both talking to their own server-everything child.
// Run: build/<preset>/bench/mcp_stdio_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//        --benchmark_report_aggregates_only=true
// and compare the medians (the goal: ours at most 0.8 of the SDK's time per call).

#include "core/runtime.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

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
    {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            execl(ZV_NODE_BIN, "node", kSdkClient.c_str(), ZV_NODE_BIN, kServer.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        m_in = fdopen(to_child[1], "w");
        m_out = fdopen(from_child[0], "r");
        m_ready = read_line() == "ready";
    }
    bool ready() const { return m_ready; }
    // Seconds the SDK took for `count` calls.
    double run(int count)
    {
        std::fprintf(m_in, "%d\n", count);
        std::fflush(m_in);
        return std::stod(read_line()) / 1e9;
    }

private:
    std::string read_line()
    {
        char buffer[256];
        if (!m_out || !std::fgets(buffer, sizeof buffer, m_out))
            return "";
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    }
    pid_t m_pid { -1 };
    FILE* m_in { nullptr };
    FILE* m_out { nullptr };
    bool m_ready { false };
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
