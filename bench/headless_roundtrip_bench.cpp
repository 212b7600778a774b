// Round trips through zelvo-headless's JSON lines: a writer thread sends get_web_theme calls as fast as the pipe
// takes them while this thread reads the replies. Reports calls per second (items_per_second).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void BM_HeadlessRoundTrips(benchmark::State& state)
{
    const long calls = state.range(0);
    char home_template[] = "/tmp/zelvo-bench-XXXXXX";
    std::string home = mkdtemp(home_template);
    std::filesystem::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);

    for (auto _ : state) {
        state.PauseTiming();
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(to_child[1]);
            close(from_child[0]);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
            setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
            setenv("ZELVO_E2E_TESTING", "1", 1);
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            execl(ZELVO_HEADLESS_BIN, ZELVO_HEADLESS_BIN, nullptr);
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        FILE* in = fdopen(from_child[0], "r");
        // Wait until the set-up routine has created the main web view.
        char line[65536];
        while (fgets(line, sizeof line, in))
            if (std::strstr(line, "\"webview\":\"zelvo-window\",\"created\""))
                break;
        state.ResumeTiming();

        std::thread writer([&] {
            std::string batch;
            for (long i = 0; i < calls; ++i) {
                batch += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"get_web_theme\"}\n";
                if (batch.size() > 60000 || i + 1 == calls) {
                    size_t done = 0;
                    while (done < batch.size()) {
                        ssize_t n = ::write(to_child[1], batch.data() + done, batch.size() - done);
                        if (n <= 0)
                            break;
                        done += static_cast<size_t>(n);
                    }
                    batch.clear();
                }
            }
            close(to_child[1]);
        });
        long replies = 0;
        while (fgets(line, sizeof line, in))
            if (std::strncmp(line, "{\"id\":", 6) == 0)
                ++replies;
        writer.join();
        fclose(in);
        int status = 0;
        waitpid(pid, &status, 0);
        if (replies != calls)
            state.SkipWithError("lost replies");
    }
    state.SetItemsProcessed(state.iterations() * calls);
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_HeadlessRoundTrips)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
