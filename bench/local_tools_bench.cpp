// The local tools against the programs a user would reach for instead, in the same process run:
// - fs_search name mode on a seeded tree of 100,000 files against `rg --files -j1 --no-ignore --hidden -g`,
//   `find -name` and `fdfind -j1 --glob` with the same pattern;
// - fs_search content mode with a query that never matches against `rg -j1 -F -i --no-ignore --hidden` and
//   `grep -rIiF`, and a dense query that stops at the result cap of 50. The peers read the files ours reads: rg
//   skips files above 5 MiB as ours does (`--max-filesize 5M`), grep gets an `--exclude` of each such file, and
//   both run in the C.UTF-8 locale (grep folds case by Unicode's rules there, as ours and rg do);
// - the shell connector's "run" of `true` against a bare posix_spawn and waitpid of `/bin/bash -c true`.
// Each benchmark alternates ours and the peer in every iteration, so a busy machine slows both alike; the counters
// "ours_ms", "peer_ms" and "ratio" (ours / peer) are the figures to read. The peers write to /dev/null.
//
// The tree (text files, binary files, deep folders, files above the 5 MiB search limit, hidden folders, a link
// loop) is made on first use under $ZELVO_BENCH_TREE (default /tmp/zelvo-bench-tree-v1) and kept for later runs;
// making it takes a minute. Every benchmark runs once before it is timed, so the page cache is hot.
//
// Run: build/<preset>/bench/local_tools_bench --benchmark_counters_tabular=true

#include "core/json.h"
#include "core/runtime.h"
#include "tools/connectors/bash/bash_connector.h"
#include "tools/connectors/filesystem/filesystem_ops.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zelvo;
using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTreeVersion = "zelvo bench tree v1: 100000 files, seed 20261213";
constexpr int kFileCount = 100'000;
constexpr std::string_view kNamePattern = "needle-*.cfg"; // 7 files
constexpr std::string_view kNeverQuery = "qzxv-never-present";
constexpr std::string_view kDenseQuery = "amber";

[[noreturn]] void give_up(const std::string& why)
{
    std::fprintf(stderr, "local_tools_bench: %s\n", why.c_str());
    std::exit(1);
}

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        give_up("cannot write " + path.string());
}

// ---- the tree ----

const std::array<std::string_view, 24> kWords = { "amber", "basalt", "cedar", "delta", "ember", "fjord", "granite",
    "harbor", "island", "juniper", "kelp", "lagoon", "meadow", "nectar", "orchid", "pebble", "quartz", "river",
    "summit", "tundra", "umber", "valley", "willow", "zephyr" };

std::string text_lines(std::mt19937_64& random, std::size_t lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) {
        const std::size_t words = 3 + random() % 12;
        for (std::size_t w = 0; w < words; ++w) {
            std::string_view word = kWords[random() % kWords.size()];
            // Most lines avoid the dense query's word, so that its matches are spread through the tree.
            if (word == kDenseQuery && random() % 8 != 0)
                word = "slate";
            text += word;
            text += w + 1 == words ? '\n' : ' ';
        }
    }
    return text;
}

std::string binary_bytes(std::mt19937_64& random, std::size_t size)
{
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random() & 0xff);
    bytes[size / 2] = '\0';
    return bytes;
}

void make_tree(const fs::path& root)
{
    std::fprintf(stderr, "local_tools_bench: making the tree in %s\n", root.c_str());
    fs::remove_all(root);
    fs::create_directories(root);
    std::mt19937_64 random(20261213);

    // Folders: a random tree of 4,000, one chain 40 deep, a few hidden ones.
    std::vector<fs::path> dirs { root };
    for (int i = 0; i < 4000; ++i) {
        const fs::path& parent = dirs[random() % dirs.size()];
        std::string name = std::string(kWords[random() % kWords.size()]) + "-" + std::to_string(i);
        if (i % 200 == 0)
            name = "." + name;
        dirs.push_back(parent / name);
        fs::create_directories(dirs.back());
    }
    fs::path deep = root / "deep";
    for (int depth = 0; depth < 40; ++depth) {
        deep /= "level" + std::to_string(depth);
        dirs.push_back(deep);
    }
    fs::create_directories(deep);

    // A link loop: entering it would walk forever.
    fs::create_directories(root / "loop");
    fs::create_directory_symlink("..", root / "loop" / "back");

    const std::array<std::string_view, 8> extensions
        = { ".txt", ".md", ".rs", ".cpp", ".json", ".log", ".bin", ".dat" };
    int needles = 0;
    for (int i = 0; i < kFileCount; ++i) {
        const fs::path& dir = dirs[random() % dirs.size()];
        std::string name;
        if (i % 14'000 == 7 && needles < 7) {
            name = "needle-" + std::to_string(needles++) + ".cfg";
        } else {
            name = std::string(kWords[random() % kWords.size()]) + "_" + std::to_string(i)
                + std::string(extensions[random() % extensions.size()]);
        }
        std::string content;
        if (i % 10'000 == 1)
            content = text_lines(random, 60'000 + random() % 60'000); // about 3–7 MB, some above 5 MiB
        else if (random() % 4 == 0)
            content = binary_bytes(random, 256 + random() % 8192);
        else
            content = text_lines(random, 1 + random() % 30);
        write_file(dir / name, content);
    }
    write_file(root / ".complete", std::string(kTreeVersion));
}

const fs::path& tree()
{
    static const fs::path root = [] {
        const char* configured = std::getenv("ZELVO_BENCH_TREE");
        fs::path path = configured && *configured ? fs::path(configured) : fs::path("/tmp/zelvo-bench-tree-v1");
        std::ifstream marker(path / ".complete");
        std::string version((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
        if (version != kTreeVersion)
            make_tree(path);
        return fs::canonical(path);
    }();
    return root;
}

// ---- ours and the peers ----

Json search(std::string_view mode, std::string_view query)
{
    // The program's own folders are protected, as in the product (none lies in the tree).
    const char* home = std::getenv("HOME");
    const fs::path user = home && *home ? fs::path(home) : fs::path("/root");
    const tools::connectors::filesystem::FilesystemScope scope {
        .allowed_roots = { tree() },
        .protected_dirs
        = { user / ".config/com.korvan.zelvo", user / ".local/share/com.korvan.zelvo", user / ".cache/com.korvan.zelvo",
            user / ".local/share/com.korvan.zelvo/logs", user / ".local/share/com.korvan.zelvo/secrets" },
        .write_switch = std::make_shared<const tools::connectors::filesystem::WriteSwitch>(false),
    };
    std::atomic<bool> cancelled { false };
    auto result = tools::connectors::filesystem::run_filesystem_tool(
        scope, "fs_search", Json { { "query", query }, { "mode", mode }, { "max_results", 50 } }, cancelled);
    if (!result)
        give_up("fs_search failed: " + result.error().message());
    return *result;
}

// The peers' environment: ours, in a UTF-8 locale whatever the caller's is, so that grep folds case as ours and rg
// do (by Unicode's rules) and not byte by byte as it does in the C locale.
const std::vector<char*>& peer_environment()
{
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> list;
        for (char** entry = environ; *entry; ++entry) {
            if (!std::string_view(*entry).starts_with("LC_ALL="))
                list.emplace_back(*entry);
        }
        list.emplace_back("LC_ALL=C.UTF-8");
        return list;
    }();
    static const std::vector<char*> pointers = [] {
        std::vector<char*> list;
        for (const auto& text : texts)
            list.push_back(const_cast<char*>(text.c_str()));
        list.push_back(nullptr);
        return list;
    }();
    return pointers;
}

// Runs a program with its output on /dev/null and waits for it; its exit status.
int spawn_and_wait(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), peer_environment().data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        give_up("cannot start " + argv[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) { }
    return status;
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times `ours` and `peer` alternately, each iteration one of each; ours is the benchmark's time.
template <class Ours, class Peer> void alternate(benchmark::State& state, Ours ours, Peer peer)
{
    ours();
    peer();
    double ours_total = 0;
    double peer_total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        ours();
        const double ours_ms = ms_since(start);
        start = Clock::now();
        peer();
        const double peer_ms = ms_since(start);
        ours_total += ours_ms;
        peer_total += peer_ms;
        state.SetIterationTime(ours_ms / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_total / n;
    state.counters["peer_ms"] = peer_total / n;
    state.counters["ratio"] = ours_total / peer_total;
}

void name_search(benchmark::State& state, std::vector<std::string> peer)
{
    const std::string root = tree().string();
    for (auto& arg : peer) {
        if (arg == "ROOT")
            arg = root;
    }
    alternate(
        state,
        [] {
            auto found = search("name", kNamePattern);
            if (found["count"] != 7)
                give_up("name search found " + found["count"].dump() + " files, not 7");
        },
        [&] { spawn_and_wait(peer); });
}

// grep's arguments that leave out the files content search skips for their size (above 5 MiB): an --exclude of each
// one's name, which no other file of the tree shares, so that both sides read the same files.
std::vector<std::string> grep_exclusions()
{
    std::map<std::string, int> names;
    std::vector<std::string> large;
    for (const auto& entry : fs::recursive_directory_iterator(tree())) {
        if (!entry.is_regular_file() || entry.is_symlink())
            continue;
        const std::string name = entry.path().filename().string();
        ++names[name];
        if (entry.file_size() > tools::connectors::filesystem::kFileSizeLimit)
            large.push_back(name);
    }
    std::vector<std::string> arguments;
    for (const auto& name : large) {
        if (names[name] != 1)
            give_up("the name of a large file is not unique: " + name);
        arguments.push_back("--exclude=" + name);
    }
    return arguments;
}

void content_search(benchmark::State& state, std::vector<std::string> peer)
{
    const std::string root = tree().string();
    std::vector<std::string> arguments;
    for (auto& arg : peer) {
        if (arg == "ROOT")
            arguments.push_back(root);
        else if (arg == "SKIP_LARGE")
            std::ranges::move(grep_exclusions(), std::back_inserter(arguments));
        else
            arguments.push_back(arg);
    }
    peer = std::move(arguments);
    alternate(
        state,
        [] {
            auto found = search("content", kNeverQuery);
            if (found["count"] != 0)
                give_up("the never-matching query matched");
        },
        [&] { spawn_and_wait(peer); });
}

const std::string kPattern(kNamePattern);
const std::string kNever(kNeverQuery);

BENCHMARK_CAPTURE(name_search, vs_rg, { "rg", "--files", "-j1", "--no-ignore", "--hidden", "-g", kPattern, "ROOT" })
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(name_search, vs_find, { "find", "ROOT", "-name", kPattern })
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(name_search, vs_fdfind, { "fdfind", "-j1", "--no-ignore", "--hidden", "--glob", kPattern, "ROOT" })
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
// rg's "5M" is 5 × 2^20 bytes, the search's own limit; rg, like ours, skips files above it.
BENCHMARK_CAPTURE(content_search, vs_rg,
    { "rg", "-j1", "-F", "-i", "--no-ignore", "--hidden", "--max-filesize", "5M", kNever, "ROOT" })
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(content_search, vs_grep, { "grep", "-rIiF", "SKIP_LARGE", kNever, "ROOT" })
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// A query found on many lines: the search ends at the cap of 50.
void BM_ContentSearchDenseStopsAtTheCap(benchmark::State& state)
{
    for (auto _ : state) {
        auto found = search("content", kDenseQuery);
        if (found["count"] != 50)
            give_up("the dense query found " + found["count"].dump());
    }
}
BENCHMARK(BM_ContentSearchDenseStopsAtTheCap)->Unit(benchmark::kMillisecond);

// ---- "run" of `true` ----

core::Task<Result<tools::ToolResult<Json>>> as_result(tools::StartedCall call)
{
    co_return Result<tools::ToolResult<Json>>(tl::in_place, co_await std::move(call));
}

void BM_RunTrueVsBareSpawn(benchmark::State& state)
{
    static const fs::path root = fs::canonical(fs::temp_directory_path());
    auto connector = std::make_shared<tools::connectors::bash::BashConnector>(std::vector<fs::path> { root }, true);
    alternate(
        state,
        [&] {
            auto ran = core::block_on(as_result(connector->call_tool("run", Json { { "command", "true" } })));
            if (!ran || !*ran || (**ran)["exit_code"] != 0)
                give_up("run of true failed");
        },
        [] {
            if (spawn_and_wait({ "/bin/bash", "-c", "true" }) != 0)
                give_up("bash -c true failed");
        });
}
BENCHMARK(BM_RunTrueVsBareSpawn)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
