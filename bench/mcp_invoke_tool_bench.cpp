// The cost of the whole tool road to a local tool server against the bare client call it ends in: "invoke_tool"
// on server-everything's "echo" over stdio, from the request handed to app::handle_invoke to the reply handed to
// the responder, against mcp::Session::call_tool on a session of this library to a server-everything child of its
// own. The goal: the road at most 1.1 times the bare call's time. Each side starts its call on the benchmark's
// thread as the thread that delivers page calls starts a command's task (spawn_here) and waits for the answer on
// a one-shot channel (see await_answer), so the two differ only in the road itself. What the backend makes before
// it hands a call over (the request with the page's arguments, its caller and responder) and each side's answer
// channel are made outside the measured time, a batch at a time (see refill).
//
// The application is bench::make_signed_in_app's (bench/support/bench_app.h), its data folders in a temporary
// directory. The server is added the way the page adds it: "save_mcp_server" (a stdio server
// running server-everything), "connect_connector" on "mcp-everything", then "always_allow_tool" for "echo" from
// the settings overlay, so the calls run without an approval prompt (a prompt would stall the benchmark: the
// check call before the measurement fails after 60 seconds instead).
//
// Which server process a side talks to matters as much as the road: two server-everything processes started
// alike took from 74 to 155 microseconds of processor time per call, up to 1.7 times apart in one run. So every
// repetition of either side starts with a server of its own started afresh (the road's connector closes its
// session and opens a new one with the first call, as after any close; the bare side starts a new session), both
// with the environment the connector gives its servers, warmed up alike, and each repetition reports the
// processor time per call of its server (`server_cpu_us`) and of this whole process (`own_cpu_us`: the road's or
// the bare client's own cost, every thread counted). A repetition is one run of a fixed number of calls, so that
// the server is started once per repetition.
//
// The two benchmarks are repeated in a random interleaving in one run (main turns it on unless asked otherwise):
//   build/<preset>/bench/mcp_invoke_tool_bench
// and compare the medians of BM_InvokeToolMcpEcho and BM_BareClientEchoCall. Run it also pinned to two CPUs, as
// on a small machine or in a container limited to two (the server inherits the pinning):
//   taskset -c 0,1 build/<preset>/bench/mcp_invoke_tool_bench
// The task pool then has two threads (core/usable_cpus.h); the line "task_threads" of the run's context (before
// the table) shows how many it had. bench/mcp_invoke_tool_runs.sh runs it several times per CPU set and prints the
// median ratio.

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
#include "tools/command_path/command_path.h"
#include "tools/registry/tool_registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

using namespace zelvo;
using namespace std::chrono_literals;
using bench::call;
using bench::hosted_app_caller;
using core::Json;

constexpr std::string_view kAccount = "bench-account";
constexpr std::string_view kConnector = "mcp-everything";
const std::string kServer
    = std::string(ZV_TESTS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// The calls of one repetition, and the calls that warm a newly started server up before it (outside the time).
constexpr benchmark::IterationCount kCallsPerRepetition = 10'000;
constexpr int kWarmUpCalls = 1'000;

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
    return Json { { "connectorId", std::string(kConnector) }, { "toolName", "echo" },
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

// The server-everything processes this process started that still run (a server being ended has no command line
// left to read).
std::set<pid_t> server_processes()
{
    std::set<pid_t> found;
    const pid_t self = ::getpid();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold anything, so the fields are read after its last ')'.
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent) != 2 || parent != self)
            continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (arguments.find(kServer) != std::string::npos)
            found.insert(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The one server process in `after` that is not in `before`; none when there is not exactly one.
std::optional<pid_t> new_server(const std::set<pid_t>& before, const std::set<pid_t>& after)
{
    std::optional<pid_t> found;
    for (pid_t pid : after) {
        if (before.contains(pid))
            continue;
        if (found)
            return std::nullopt;
        found = pid;
    }
    return found;
}

// A clock of processor time (every thread of a process) read in seconds.
class CpuClock {
public:
    static CpuClock of_process(pid_t pid)
    {
        clockid_t id {};
        if (::clock_getcpuclockid(pid, &id) != 0)
            return CpuClock(std::nullopt);
        return CpuClock(id);
    }
    static CpuClock of_this_process() { return CpuClock(CLOCK_PROCESS_CPUTIME_ID); }

    std::optional<double> seconds() const
    {
        timespec now {};
        if (!m_id || ::clock_gettime(*m_id, &now) != 0)
            return std::nullopt;
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

private:
    explicit CpuClock(std::optional<clockid_t> id)
        : m_id(id)
    {
    }
    std::optional<clockid_t> m_id;
};

// The processor time per call of this process and of the side's server over the timed loop, as counters in
// microseconds (a server whose clock cannot be read is left out); the batches made meanwhile (see refill) are not
// counted. start and report stay out of line: they mark the timed loop for callgrind
// (--zero-before='*CpuPerCall::start*' --dump-before='*CpuPerCall::report*').
class CpuPerCall {
public:
    explicit CpuPerCall(std::optional<pid_t> server)
        : m_own(CpuClock::of_this_process())
        , m_server(CpuClock::of_process(server.value_or(0)))
        , m_has_server(server.has_value())
    {
    }
    [[gnu::noinline]] void start() { resume(); }
    void resume()
    {
        m_own_from = m_own.seconds();
        m_server_from = m_has_server ? m_server.seconds() : std::nullopt;
    }
    void pause()
    {
        add(m_own, m_own_from, m_own_total);
        add(m_server, m_server_from, m_server_total);
    }
    [[gnu::noinline]] void report(benchmark::State& state)
    {
        pause();
        const auto calls = static_cast<double>(state.iterations());
        if (calls == 0)
            return;
        if (m_own_total)
            state.counters["own_cpu_us"] = *m_own_total * 1e6 / calls;
        if (m_has_server && m_server_total)
            state.counters["server_cpu_us"] = *m_server_total * 1e6 / calls;
    }

private:
    // Adds the time since `from` to `total` (which stays empty once a reading failed).
    static void add(const CpuClock& clock, std::optional<double>& from, std::optional<double>& total)
    {
        const auto now = clock.seconds();
        if (!from || !now) {
            total.reset();
            from.reset();
            return;
        }
        total = total.value_or(0.0) + (*now - *from);
        from.reset();
    }

    CpuClock m_own;
    CpuClock m_server;
    bool m_has_server;
    std::optional<double> m_own_from;
    std::optional<double> m_server_from;
    std::optional<double> m_own_total { 0.0 };
    std::optional<double> m_server_total { 0.0 };
};

// The items of the timed loop are made this many at a time.
constexpr std::size_t kBatch = 64;

// Makes the next kBatch items into `batch` (emptied first) with the measured time and the processor-time counters
// stopped: what is made here, the page's request as the backend hands it over to the road and the channels the
// answers come back on, is no part of either side. Out of line: callgrind leaves it out with
// --toggle-collect='*refill*'.
template <class Item, class Make>
[[gnu::noinline]] void refill(benchmark::State& state, CpuPerCall& cpu, std::vector<Item>& batch, Make&& make)
{
    state.PauseTiming();
    cpu.pause();
    batch.clear();
    for (std::size_t i = 0; i < kBatch; ++i)
        batch.push_back(make());
    cpu.resume();
    state.ResumeTiming();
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
        { "connect_connector", { page, Json { { "connectorId", std::string(kConnector) }, { "userId", user } } } },
        { "always_allow_tool",
            { settings_caller(), Json { { "connectorId", std::string(kConnector) }, { "toolName", "echo" } } } },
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

// Ends the session of the road's connector (its server with it): the next call opens a new one, as any call
// after a close does.
bool close_road_session(const shell::App& app)
{
    auto registry = app.try_state<tools::ToolRegistry>();
    auto handle = registry ? registry->find_connector(kConnector) : nullptr;
    auto* session = handle ? handle->connector->session() : nullptr;
    if (!session)
        return false;
    core::block_on(session->close());
    return true;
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
    if (!close_road_session(app)) {
        state.SkipWithError("the road's connector has no session to close");
        return;
    }
    const auto before = server_processes();
    // The first call starts the new server; the server's echo is in every reply: the call went the whole road.
    for (int i = 0; i < kWarmUpCalls; ++i) {
        const auto reply = call(app, identity, "invoke_tool", args);
        if (!reply.starts_with("ok ") || reply.find("Echo: benchmark") == std::string::npos) {
            state.SkipWithError(("unexpected reply: " + reply).c_str());
            return;
        }
    }
    // A call as the backend hands it over: the page's request, whose responder answers on `answer`.
    struct PageCall {
        shell::InvokeRequest request;
        core::OneshotReceiver<bool> answer;
    };
    const auto make_call = [&] {
        auto [done, answer] = core::make_oneshot<bool>();
        return PageCall { shell::InvokeRequest { "invoke_tool", args, identity,
                              shell::Responder([done = std::make_shared<core::OneshotSender<bool>>(std::move(done))](
                                                   bool ok, std::string payload) {
                                  benchmark::DoNotOptimize(payload);
                                  done->send(ok);
                              }) },
            std::move(answer) };
    };
    std::vector<PageCall> batch;
    std::size_t next = 0;
    CpuPerCall cpu(new_server(before, server_processes()));
    cpu.start();
    for (auto _ : state) {
        if (next == batch.size()) {
            refill(state, cpu, batch, make_call);
            next = 0;
        }
        PageCall& call = batch[next++];
        app::handle_invoke(app, call.request);
        if (!await_answer(call.answer)) {
            state.SkipWithError("a call did not reply with success");
            return;
        }
    }
    cpu.report(state);
}
BENCHMARK(BM_InvokeToolMcpEcho)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(kCallsPerRepetition);

// A named coroutine: g++ 12 may free a lambda coroutine's by-value parameter twice.
core::Task<Result<std::unique_ptr<mcp::Session>>> open_session(mcp::StdioServerSpec spec)
{
    auto transport = co_await mcp::start_stdio_transport(std::move(spec));
    if (!transport)
        co_return fail(std::move(transport.error()));
    co_return co_await mcp::Session::start(std::move(*transport), {}, 30s);
}

// A new server-everything with the environment the road's connector gives its servers: the variables it lets
// through, and this process's search path.
std::unique_ptr<mcp::Session> start_session()
{
    mcp::StdioServerSpec spec;
    spec.program = ZV_NODE_BIN;
    spec.args = { kServer, "stdio" };
    spec.environment = tools::allowed_environment_of_this_process();
    spec.environment.push_back({ "PATH", tools::child_search_path(tools::search_path_of_this_process()) });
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
    static std::unique_ptr<mcp::Session> session;
    session.reset();
    const auto before = server_processes();
    session = start_session();
    if (!session) {
        state.SkipWithError("server-everything did not start");
        return;
    }
    const Json input = { { "message", "benchmark" } };
    for (int i = 0; i < kWarmUpCalls; ++i) {
        auto warm = core::block_on(session->call_tool("echo", input, 30s));
        if (!warm) {
            state.SkipWithError(("a warm-up call failed: " + warm.error().text()).c_str());
            return;
        }
    }
    std::vector<std::pair<core::OneshotSender<bool>, core::OneshotReceiver<bool>>> batch;
    std::size_t next = 0;
    CpuPerCall cpu(new_server(before, server_processes()));
    cpu.start();
    for (auto _ : state) {
        if (next == batch.size()) {
            refill(state, cpu, batch, [] { return core::make_oneshot<bool>(); });
            next = 0;
        }
        auto& [done, answer] = batch[next++];
        core::spawn_here(bare_echo_call(*session, input, std::move(done)));
        if (!await_answer(answer)) {
            state.SkipWithError("a bare call failed");
            return;
        }
    }
    cpu.report(state);
}
BENCHMARK(BM_BareClientEchoCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(kCallsPerRepetition);

} // namespace

int main(int argc, char** argv)
{
    // Nine repetitions of each, alternating in one run, unless the command line says otherwise.
    std::vector<char*> arguments(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    arguments.insert(arguments.begin() + 1, repetitions.data());
    if (!bench::initialize_interleaved(static_cast<int>(arguments.size()), arguments.data()))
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
