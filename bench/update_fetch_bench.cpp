// The update check's request: sent from zelvo-fetch, a child process (core::fetch_in_child, the check's road), against
// the road it replaced, the HTTP client in this process with libcurl loaded for the request and unloaded after it
// (HttpClient::send, then release_http_library_when_idle). Both ask a loopback server for the same small manifest,
// alternating within each iteration; the counters are the medians of each side and of their ratio per iteration.
// The in-process side is the cheaper one after its first iteration: libcrypto and p11-kit (NODELETE) then stay
// loaded, while each child loads them afresh, as the UI process would at its one check.
// Run: build/release/bench/update_fetch_bench (it starts the zelvo-fetch of its build).

#include "core/fetch_child.h"
#include "core/http.h"
#include "core/runtime.h"

#include "support/http_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ManifestRequest(benchmark::State& state)
{
    zelvo::test::HttpServer server;
    zelvo::test::ScriptedResponse manifest;
    manifest.body = R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://downloads.korvan.com/)"
                    R"(zelvo.tar.gz","signature":"c2ln"}}})";
    server.respond("/latest.json", manifest);
    const std::filesystem::path program = ZV_FETCH_PROGRAM;
    zelvo::core::FetchRequest request { .url = server.url("/latest.json"),
        .headers = { { "Accept", "application/json" } },
        .user_agent = "Zelvo/0.5.11",
        .timeout = 15s };
    zelvo::core::HttpClientOptions options;
    options.default_headers = request.headers;
    options.user_agent = request.user_agent;
    auto client = zelvo::core::HttpClient::create(options).value();

    std::vector<double> child_ms;
    std::vector<double> in_process_ms;
    std::vector<double> ratios;
    for (auto _ : state) {
        auto start = Clock::now();
        auto from_child = zelvo::core::block_on(zelvo::core::fetch_in_child(program, request));
        const double child = milliseconds_since(start);
        start = Clock::now();
        zelvo::core::HttpRequest http;
        http.url = request.url;
        http.timeout = request.timeout;
        auto in_process = client.send(http);
        zelvo::core::release_http_library_when_idle();
        const double here = milliseconds_since(start);
        if (!from_child || !in_process || from_child->body != in_process->body) {
            state.SkipWithError("the two roads did not bring the same manifest");
            return;
        }
        child_ms.push_back(child);
        in_process_ms.push_back(here);
        ratios.push_back(child / here);
        state.SetIterationTime((child + here) / 1000);
    }
    state.counters["child_ms"] = median(child_ms);
    state.counters["in_process_ms"] = median(in_process_ms);
    state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_ManifestRequest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

} // namespace

BENCHMARK_MAIN();
