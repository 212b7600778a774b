// The cost of the pages' registry view: "get_tool_registry" for 10, 40 and 80 tool-server connectors of 50 tools
// each, from the request handed to app::handle_invoke to the reply text handed to the responder (the dispatch
// table, the account report, each connector's manifest with its effective policies, the reply), against the floor
// of serialising the same manifests with nlohmann directly (the reply parsed once into a Json value, then dumped on
// every iteration as the reply was before it was written as text). They run alternately in one process
// (--benchmark_enable_random_interleaving is on unless given otherwise).
//
//   BM_GetToolRegistryRewritten/<n>: every connector's stored policy of one tool switched between ask and disable
//                                    before each view (outside the measurement), so every connector's manifest
//                                    is written anew: the same work as the floor's. The goal, at most 1.5 times
//                                    the floor, is judged on this one.
//   BM_GetToolRegistry/<n>:          the view asked again with nothing changed (what the pages do most): every
//                                    connector's kept text is reused, so its ratio to the floor says nothing about
//                                    writing.
//   BM_GetToolRegistryChanged/<n>:   the same switch for one connector only, so that one manifest is written anew
//                                    while the others are reused.
//   BM_NlohmannFloor/<n>:            the floor.
//
//   build/release/bench/tool_registry_bench --benchmark_filter='Rewritten|Floor'
//
// compares the medians of the goal's two sides alone.
//
// The application is the real shell (Builder + headless backend, the generated configuration) with an active
// account and the registry as set-up builds it. Each connector's state holds a few decisions, as a user's would:
// one tool asked, one switched off, one always allowed.

#include "account/account_id.h"
#include "account/active_account.h"
#include "app/dispatch.h"
#include "app_config/app_config.h"
#include "core/build_info.h"
#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "support/bench_app.h"
#include "tools/registry/tool_registry.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using namespace zelvo;
using core::Json;

constexpr int kToolsPerConnector = 50;
constexpr std::string_view kAccount = "bench-account";

// A tool server's connector as the registry sees it: a descriptor with its endpoint, and 50 tools with schemas of
// the size tool servers send (a few typed properties with descriptions), held as one list with their fingerprints
// computed once, as a tool server's connector holds them.
class BenchConnector final : public tools::Connector {
public:
    explicit BenchConnector(int index)
        : m_id(fmt::format("mcp-server-{:02}", index))
    {
        std::vector<tools::ToolDefinition> list;
        for (int t = 0; t < kToolsPerConnector; ++t) {
            tools::ToolDefinition tool;
            tool.name = fmt::format("{}_items_{:02}", t % 2 ? "list" : "get", t);
            tool.title = fmt::format("Tool {} of server {}", t, index);
            tool.description = fmt::format("Looks up the items of kind {} in the service and returns them with their "
                                           "fields, newest first; pass a query to narrow the result.",
                t);
            tool.input_schema
                = Json { { "properties",
                             { { "limit", { { "description", "How many items at most" }, { "type", "integer" } } },
                                 { "query", { { "description", "Words to search for" }, { "type", "string" } } },
                                 { "since", { { "description", "An ISO 8601 date" }, { "type", "string" } } } } },
                      { "required", { "query" } }, { "type", "object" } };
            tool.read_only = t % 2 == 1;
            tool.policy = t % 2 ? tools::ToolPolicy::AutoApprove : tools::ToolPolicy::Ask;
            m_fingerprints.push_back(tools::tool_definition_fingerprint(tool));
            list.push_back(std::move(tool));
        }
        m_tools = std::make_shared<const std::vector<tools::ToolDefinition>>(std::move(list));
    }
    std::string_view id() const override { return m_id; }
    tools::ConnectorDescriptor descriptor() const override
    {
        tools::ConnectorDescriptor descriptor;
        descriptor.id = m_id;
        descriptor.display_name = "Server " + m_id;
        descriptor.description = "A tool server of the benchmark.";
        descriptor.auth = tools::AuthMcpServer { tools::McpHttpTransport { "https://" + m_id + ".example/mcp" } };
        return descriptor;
    }
    std::shared_ptr<const std::vector<tools::ToolDefinition>> shared_tools() const override { return m_tools; }
    std::optional<std::string> tool_fingerprint(std::string_view tool_name) const override
    {
        for (std::size_t i = 0; i < m_tools->size(); ++i)
            if ((*m_tools)[i].name == tool_name)
                return m_fingerprints[i];
        return std::nullopt;
    }
    tools::ToolExposure tool_exposure(std::string_view) const override { return {}; }
    tools::ToolHandling tool_handling(std::string_view, const Json&) const override
    {
        return { .file_shape = tools::FileShape::ImageItems, .normalised_previews = true };
    }

protected:
    tools::StartedCall start_call(std::string, Json) const override { co_return Json::object(); }

private:
    std::string m_id;
    std::shared_ptr<const std::vector<tools::ToolDefinition>> m_tools;
    std::vector<std::optional<std::string>> m_fingerprints;
};

struct Fixture {
    shell::App app;
    std::shared_ptr<tools::ToolRegistry> registry;
};

Fixture make_fixture(int connectors)
{
    auto config = app_config::build_app_config();
    if (!config)
        bench::give_up("the configuration was not built", config.error().text());
    shell::headless::Options options;
    options.input = std::tmpfile();
    options.output = std::tmpfile();
    auto app
        = shell::Builder()
              .invoke_handler([](const shell::App& a, shell::InvokeRequest& r) { return app::handle_invoke(a, r); })
              .build(std::move(*config), shell::headless::make_backend(std::move(options)));
    if (!app)
        bench::give_up("the shell was not built", app.error().text());
    auto active = std::make_shared<account::ActiveAccount>();
    account::switch_active_account(*active, account::validate_account_id(kAccount).value());
    app->manage(active);
    auto registry = std::make_shared<tools::ToolRegistry>();
    app->manage(registry);
    registry->result_store()->start_store_session(true);
    for (int i = 0; i < connectors; ++i)
        registry->register_connector(std::make_shared<BenchConnector>(i));
    registry->change_state([&](tools::ConnectorState& state) {
        for (int i = 0; i < connectors; ++i) {
            const std::string id = fmt::format("mcp-server-{:02}", i);
            state.tool_policies[id]["get_items_00"] = tools::ToolPolicy::Ask;
            state.tool_policies[id]["list_items_01"] = tools::ToolPolicy::Disable;
            state.always_allowed[id]["get_items_02"] = "";
        }
    });
    return { *app, registry };
}

// One fixture per size, made on first use and kept for the program's life (the benchmarks interleave).
Fixture& fixture_of(int connectors)
{
    static std::map<int, std::unique_ptr<Fixture>> fixtures;
    auto& fixture = fixtures[connectors];
    if (!fixture)
        fixture = std::make_unique<Fixture>(make_fixture(connectors));
    return *fixture;
}

// The reply of one view, outside any measurement.
std::string view_text(const Fixture& fixture)
{
    auto reply = bench::call(
        fixture.app, bench::hosted_app_caller(), "get_tool_registry", Json { { "userId", std::string(kAccount) } });
    if (!reply.starts_with("ok "))
        bench::give_up("the view failed", reply);
    return reply.substr(3);
}

// Each view is preceded by a switch of one tool's stored policy in the first `changed` connectors, outside the
// measurement, so that their manifests are written anew.
void run_views(benchmark::State& state, Fixture& fixture, int changed)
{
    const auto identity = bench::hosted_app_caller();
    const Json args { { "userId", std::string(kAccount) } };
    std::atomic<std::uint64_t> replies { 0 };
    std::atomic<std::uint64_t> failures { 0 };
    std::uint64_t sent = 0;
    std::size_t bytes = 0;
    bool ask = false;
    for (auto _ : state) {
        if (changed > 0) {
            state.PauseTiming();
            ask = !ask;
            fixture.registry->change_state([&](tools::ConnectorState& decisions) {
                for (int i = 0; i < changed; ++i)
                    decisions.tool_policies[fmt::format("mcp-server-{:02}", i)]["get_items_04"]
                        = ask ? tools::ToolPolicy::Ask : tools::ToolPolicy::Disable;
            });
            state.ResumeTiming();
        }
        shell::InvokeRequest request { "get_tool_registry", args, identity,
            shell::Responder([&](bool ok, std::string payload) {
                bytes = payload.size();
                benchmark::DoNotOptimize(payload);
                if (!ok)
                    failures.fetch_add(1);
                replies.fetch_add(1);
                replies.notify_one();
            }) };
        app::handle_invoke(fixture.app, request);
        ++sent;
        for (auto seen = replies.load(); seen < sent; seen = replies.load())
            replies.wait(seen);
    }
    if (failures.load() != 0)
        state.SkipWithError("a call did not reply with success");
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_GetToolRegistry(benchmark::State& state)
{
    run_views(state, fixture_of(static_cast<int>(state.range(0))), 0);
}

void BM_GetToolRegistryChanged(benchmark::State& state)
{
    run_views(state, fixture_of(static_cast<int>(state.range(0))), 1);
}

void BM_GetToolRegistryRewritten(benchmark::State& state)
{
    const int connectors = static_cast<int>(state.range(0));
    run_views(state, fixture_of(connectors), connectors);
}

void BM_NlohmannFloor(benchmark::State& state)
{
    const Json manifests = Json::parse(view_text(fixture_of(static_cast<int>(state.range(0)))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = manifests.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

} // namespace

// Each size of each benchmark, repeated; the medians are the figures.
void sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(10)->Arg(40)->Arg(80)->Repetitions(9)->DisplayAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_GetToolRegistryRewritten)->Apply(sizes);
BENCHMARK(BM_GetToolRegistry)->Apply(sizes);
BENCHMARK(BM_GetToolRegistryChanged)->Apply(sizes);
BENCHMARK(BM_NlohmannFloor)->Apply(sizes);

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given = given || std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving");
    if (!given)
        args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
