// Round trips through zelvo-headless's JSON lines, against floor programs (floor/json_lines_echo.cpp) that answer
// the same lines over the same pipes with nothing behind them: "floor" in one thread, the least possible, and
// "floor_same_io" with zelvo-headless's own input and output arrangement (one thread waiting in poll() for the
// input and a wake-up event, read(), answers written with stdio and flushed once per read).
//
//   Pipelined/<program>/<command>:  a writer thread sends 100,000 calls as fast as the pipe takes them while this
//                                   thread reads the replies; items_per_second is calls per second.
//   OneAtATime/<program>/<command>: one call, then wait for its reply, then the next; the time per iteration is
//                                   the latency of one call (median_us: the median of the run).
//
// Commands: get_web_theme (answered at once on the delivering thread); get_builtin_tools (a cheap task command: the
// account alignment of the connector commands, then one small tool definition, answered without waiting);
// get_tool_registry (the same kind of task, whose reply is the registry view of test mode's connectors: about
// 65 kB of manifests, each connector's text kept between calls while it does not change); set_desktop_feature_flags
// with the flags unchanged (a task command that takes a free lock and answers); set_desktop_feature_flags_toggled,
// the same command switching experimental connectors on and off in turn (switching on reads the test account's
// tool-server file on the blocking pool: a real wait every other call). The floors answer every line alike.
// zelvo-headless runs in test mode on data folders in a temporary directory, started once per benchmark; the
// start is not measured. ZELVO_BENCH_HEADLESS=<path> measures another zelvo-headless (an older build, say).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class Program { Headless, Floor, FloorSameIo };

// A program on two pipes, read line by line.
class Child {
public:
    explicit Child(Program program)
    {
        char home_template[] = "/tmp/zelvo-bench-XXXXXX";
        m_home = mkdtemp(home_template);
        std::filesystem::create_directories(m_home + "/run");
        ::chmod((m_home + "/run").c_str(), 0700);
        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
            std::abort();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
            setenv("HOME", m_home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (m_home + "/config").c_str(), 1);
            setenv("XDG_DATA_HOME", (m_home + "/data").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (m_home + "/run").c_str(), 1);
            setenv("ZELVO_E2E_TESTING", "1", 1);
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("DISPLAY");
            const char* other = std::getenv("ZELVO_BENCH_HEADLESS");
            if (program != Program::Headless)
                execl(
                    ZELVO_FLOOR_BIN, ZELVO_FLOOR_BIN, program == Program::FloorSameIo ? "--same-io" : nullptr, nullptr);
            const char* path = other ? other : ZELVO_HEADLESS_BIN;
            execl(path, path, nullptr);
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        m_in = to_child[1];
        m_out = from_child[0];
        if (program == Program::Headless) {
            // Ready once the set-up routine has created the main web view and registered its hooks.
            std::string line;
            while (read_line(line))
                if (line.find("\"managed\":\"MainViewHooks\"") != std::string::npos)
                    break;
        }
    }

    ~Child()
    {
        close(m_in);
        std::string line;
        while (read_line(line)) { }
        close(m_out);
        int status = 0;
        waitpid(m_pid, &status, 0);
        std::filesystem::remove_all(m_home);
    }

    bool write_all(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(m_in, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool read_line(std::string& line)
    {
        for (;;) {
            if (auto newline = m_buffer.find('\n', m_start); newline != std::string::npos) {
                line.assign(m_buffer, m_start, newline - m_start);
                m_start = newline + 1;
                return true;
            }
            m_buffer.erase(0, m_start);
            m_start = 0;
            char chunk[65536];
            ssize_t got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0)
                return false;
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Reads lines until the reply of a call (a line that starts with {"id":); false when the output ended.
    bool read_reply()
    {
        std::string line;
        while (read_line(line))
            if (line.compare(0, 6, "{\"id\":") == 0)
                return true;
        return false;
    }

private:
    std::string m_home;
    pid_t m_pid { -1 };
    int m_in { -1 };
    int m_out { -1 };
    std::string m_buffer;
    std::size_t m_start { 0 };
};

std::string call_line(long id, std::string_view command)
{
    constexpr std::string_view kFlags = "set_desktop_feature_flags";
    if (!command.starts_with(kFlags))
        return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(command) + "\"}\n";
    const bool on = command != kFlags && id % 2 == 0;
    return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(kFlags)
        + "\",\"args\":{\"flags\":{\"experimentalConnectors\":" + (on ? "true" : "false") + "}}}\n";
}

constexpr long kPipelinedCalls = 100000;

void BM_Pipelined(benchmark::State& state, Program program, const char* command)
{
    Child child(program);
    long next_id = 0;
    for (auto _ : state) {
        std::string batch;
        for (long i = 0; i < kPipelinedCalls; ++i)
            batch += call_line(next_id++, command);
        std::thread writer([&] { child.write_all(batch); });
        long replies = 0;
        while (replies < kPipelinedCalls && child.read_reply())
            ++replies;
        writer.join();
        if (replies != kPipelinedCalls) {
            state.SkipWithError("lost replies");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPipelinedCalls);
}

void BM_OneAtATime(benchmark::State& state, Program program, const char* command)
{
    Child child(program);
    long next_id = 0;
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        auto line = call_line(next_id++, command);
        auto start = std::chrono::steady_clock::now();
        if (!child.write_all(line) || !child.read_reply()) {
            state.SkipWithError("no reply");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (!samples.empty()) {
        std::nth_element(
            samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
        state.counters["median_us"] = samples[samples.size() / 2];
    }
}

} // namespace

#define ZV_PIPELINED(name, program, command)                                                                           \
    BENCHMARK_CAPTURE(BM_Pipelined, name, program, command)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
#define ZV_ONE_AT_A_TIME(name, program, command)                                                                       \
    BENCHMARK_CAPTURE(BM_OneAtATime, name, program, command)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0)

ZV_PIPELINED(floor, Program::Floor, "get_web_theme");
ZV_PIPELINED(floor_same_io, Program::FloorSameIo, "get_web_theme");
ZV_PIPELINED(headless_get_web_theme, Program::Headless, "get_web_theme");
ZV_PIPELINED(headless_get_builtin_tools, Program::Headless, "get_builtin_tools");
ZV_PIPELINED(headless_get_tool_registry, Program::Headless, "get_tool_registry");
ZV_PIPELINED(headless_set_desktop_feature_flags, Program::Headless, "set_desktop_feature_flags");
ZV_PIPELINED(headless_set_desktop_feature_flags_toggled, Program::Headless, "set_desktop_feature_flags_toggled");
ZV_ONE_AT_A_TIME(floor, Program::Floor, "get_web_theme");
ZV_ONE_AT_A_TIME(floor_same_io, Program::FloorSameIo, "get_web_theme");
ZV_ONE_AT_A_TIME(headless_get_web_theme, Program::Headless, "get_web_theme");
ZV_ONE_AT_A_TIME(headless_get_builtin_tools, Program::Headless, "get_builtin_tools");
ZV_ONE_AT_A_TIME(headless_get_tool_registry, Program::Headless, "get_tool_registry");
ZV_ONE_AT_A_TIME(headless_set_desktop_feature_flags, Program::Headless, "set_desktop_feature_flags");
ZV_ONE_AT_A_TIME(headless_set_desktop_feature_flags_toggled, Program::Headless, "set_desktop_feature_flags_toggled");

BENCHMARK_MAIN();
