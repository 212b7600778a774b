// tools/call over stdio to server-everything's "echo": this library's client (mcp::Session::call_tool) against the
// pinned SDK's client (bench/mcp_sdk_echo_client.mjs), each talking to a server-everything child of its own.
// Both sides do the same work per iteration: a batch of kCallsPerBatch calls one after the other, each waiting for
// its answer, timed from the first request to the last answer inside the client's own process (ours: one task that
// makes the calls, started once per batch; the SDK's: one loop of awaits in Node). The reported time is the
// batch's; the counter `per_call` is the time per call. The argument is the size of the echoed message in bytes. The
// benchmarks alternate in one run (random interleaving, repeated); compare the medians (the goal: ours at most 0.8 of
// the SDK's time per call). Run: build/<preset>/bench/mcp_stdio_bench --benchmark_repetitions=9

#include "core/runtime.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "support/line_child.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using zelvo::Result;
using zelvo::core::Json;
using zelvo::core::Task;

constexpr int kCallsPerBatch = 50;
// The short message, and one large enough that the answer takes more than one read of the pipe.
constexpr int kSmallMessage = 9;
constexpr int kLargeMessage = 128 * 1024;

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
        [](zelvo::mcp::StdioServerSpec spec) -> Task<Result<std::unique_ptr<zelvo::mcp::Session>>> {
            auto transport = co_await zelvo::mcp::start_stdio_transport(std::move(spec));
            if (!transport)
                co_return zelvo::fail(std::move(transport.error()));
            co_return co_await zelvo::mcp::Session::start(std::move(*transport), {}, 30s);
        }(std::move(spec)));
    return opened ? std::move(*opened) : nullptr;
}

// The time per call, from the batches' measured time.
void count_calls(benchmark::State& state)
{
    state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCallsPerBatch,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// `count` calls one after the other in one task; the first failure ends the batch.
Task<Result<void>> call_batch(zelvo::mcp::Session& session, const Json& input, int count)
{
    for (int i = 0; i < count; ++i) {
        auto answered = co_await session.call_tool("echo", input, 30s);
        if (!answered)
            co_return zelvo::fail(std::move(answered.error()));
    }
    co_return Result<void> {};
}

void BM_OurClientEchoCall(benchmark::State& state)
{
    static auto session = start_session();
    if (!session) {
        state.SkipWithError("server-everything did not start");
        return;
    }
    const Json input = { { "message", std::string(static_cast<std::size_t>(state.range(0)), 'x') } };
    (void)zelvo::core::block_on(call_batch(*session, input, kCallsPerBatch)); // warm-up
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto done = zelvo::core::block_on(call_batch(*session, input, kCallsPerBatch));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!done) {
            state.SkipWithError(done.error().text().c_str());
            return;
        }
        state.SetIterationTime(took.count());
    }
    count_calls(state);
}
BENCHMARK(BM_OurClientEchoCall)
    ->Arg(kSmallMessage)
    ->Arg(kLargeMessage)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(1.0);

// The SDK client in its own Node process, asked for batches of calls; only its own measured time counts.
class SdkClient {
public:
    SdkClient()
        : m_child(ZV_NODE_BIN, { "node", kSdkClient, ZV_NODE_BIN, kServer })
        , m_ready(m_child.read_line() == "ready")
    {
    }
    bool ready() const { return m_ready; }
    // Seconds the SDK took for `count` calls echoing `bytes` bytes each.
    double run(int count, std::int64_t bytes)
    {
        return std::stod(m_child.ask(std::to_string(count) + " " + std::to_string(bytes))) / 1e9;
    }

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
    client->run(kCallsPerBatch, state.range(0)); // warm-up
    for (auto _ : state)
        state.SetIterationTime(client->run(kCallsPerBatch, state.range(0)));
    count_calls(state);
}
BENCHMARK(BM_SdkClientEchoCall)
    ->Arg(kSmallMessage)
    ->Arg(kLargeMessage)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    // The two sides alternate in one run unless the command line says otherwise.
    if (!zelvo::bench::initialize_interleaved(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
