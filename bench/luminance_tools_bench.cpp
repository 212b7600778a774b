// The Luminance connector's tool list: the definitions of all 112 operations made from the parsed table (the
// work of a list that is rebuilt for each caller; the goal is well under 1 ms), and the list as the connector
// hands it out (built once, then shared). The table is parsed before timing starts.
//
// Run: build/<preset>/bench/luminance_tools_bench

#include "tools/connectors/luminance/operations.h"
#include "tools/connectors/luminance/tool_list.h"

#include <benchmark/benchmark.h>

namespace {

using namespace zelvo::tools::connectors::luminance;

void BM_LuminanceToolsBuilt(benchmark::State& state)
{
    const auto& operations = luminance_operations();
    for (auto _ : state) {
        std::vector<zelvo::tools::ToolDefinition> tools;
        tools.reserve(operations.size());
        for (const auto& operation : operations)
            tools.push_back(luminance_operation_tool(operation));
        benchmark::DoNotOptimize(tools.data());
    }
    state.counters["tools"] = static_cast<double>(operations.size());
}
BENCHMARK(BM_LuminanceToolsBuilt)->Unit(benchmark::kMicrosecond);

void BM_LuminanceToolsShared(benchmark::State& state)
{
    benchmark::DoNotOptimize(luminance_shared_tools());
    for (auto _ : state) {
        auto tools = luminance_shared_tools();
        benchmark::DoNotOptimize(tools.get());
    }
}
BENCHMARK(BM_LuminanceToolsShared)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
