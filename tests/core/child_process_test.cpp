/*
 * Exercises child process launching and the run_child helper on a POSIX system. The tests cover
 * exit and signal status, the capture of both outputs under keep limits, arguments, environment,
 * working directory, refused launches, time-outs that end the whole process group, reaping, stdin
 * feeding, pipe capacity, SIGPIPE and the child's death when this process ends. Most tests build a
 * ChildSpec, often through shell, which runs a script under /bin/sh. They then either run it to
 * completion with run, or spawn it and drive wait, kill_group and the taken pipe ends directly.
 * TempDir holds the files that children read or write.
 */
#include "core/child_process.h"

#include "support/child_test.h"
#include "support/process_watch.h"
#include "support/temp_dir.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvo::test::group_ends;
using zelvo::test::live_members;
using zelvo::test::peak_resident_kib;
using zelvo::test::proc_stat;
using zelvo::test::process_reaped;
using zelvo::test::TempDir;
using zelvo::test::write_test_file;

ChildSpec shell(std::string script, std::vector<std::string> args = {})
{
    // With sh -c, the word after the script becomes $0, so the placeholder "sh" turns the appended
    // args into $1, $2 and so on; for example, shell(s, {file}) gives -c, s, sh, file, and file is
    // $1.
    ChildSpec spec { .program = "/bin/sh", .args = { "-c", std::move(script), "sh" } };
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return spec;
}

Result<ChildRun> run(
    ChildSpec spec, ChildRunLimits limits = { .timeout = 60s, .keep_stdout = 1 << 20, .keep_stderr = 1 << 20 })
{
    // block_on runs run_child to its end on this thread, so each test gets the result directly; by
    // default runs allow 60 s and keep up to 1 MiB of each output.
    return block_on(run_child(std::move(spec), limits));
}

std::string random_bytes(std::size_t size)
{
    // The fixed seed gives the same bytes on every run, so failures repeat; masking to the low 8
    // bits yields every byte value, NUL included.
    std::mt19937 generator(12345);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

TEST(ChildProcess, ReportsHowTheChildEnded)
{
    struct Case {
        const char* name;
        std::string script;
        ExitStatus expect;
        // What a shell reports as $?: the exit code itself, or 128 plus the signal number when the
        // child was killed; for example, SIGKILL (9) gives 137.
        int shell_code;
    };
    const Case cases[] = {
        { .name = "success", .script = "exit 0", .expect = { ExitStatus::How::Exited, 0 }, .shell_code = 0 },
        { .name = "exit 3", .script = "exit 3", .expect = { ExitStatus::How::Exited, 3 }, .shell_code = 3 },
        { .name = "exit 255", .script = "exit 255", .expect = { ExitStatus::How::Exited, 255 }, .shell_code = 255 },
        { .name = "killed by SIGTERM",
            .script = "kill -TERM $$",
            .expect = { ExitStatus::How::Signalled, SIGTERM },
            .shell_code = 128 + SIGTERM },
        { .name = "killed by SIGKILL",
            .script = "kill -KILL $$",
            .expect = { ExitStatus::How::Signalled, SIGKILL },
            .shell_code = 128 + SIGKILL },
        // SIGPIPE must be at its default in the child even when a parent ignores it: `yes | head` ends.
        { .name = "a pipeline whose writer gets SIGPIPE",
            .script = "yes | head -c 10 >/dev/null",
            .expect = { ExitStatus::How::Exited, 0 },
            .shell_code = 0 },
    };
    for (const auto& c : cases) {
        auto result = run(shell(c.script));
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        EXPECT_EQ(result->status, c.expect) << c.name;
        EXPECT_EQ(result->status.shell_code(), c.shell_code) << c.name;
    }
}

TEST(ChildProcess, ReadsBothOutputsToTheEndAndKeepsTheirStart)
{
    TempDir dir;
    const std::string data = random_bytes(300'000);
    write_test_file(dir / "data", data);
    const std::string file = (dir / "data").string();

    struct Case {
        const char* name;
        std::string script;
        std::size_t keep;
        std::uint64_t stdout_total;
        std::uint64_t stderr_total;
    };
    // Each stream is larger than a pipe holds, and the child writes all of stderr before any stdout: both must
    // be read at once, or the child blocks forever.
    const Case cases[] = {
        { .name = "both streams kept whole",
            .script = R"(cat "$1" >&2; cat "$1")",
            .keep = 1 << 20,
            .stdout_total = 300'000,
            .stderr_total = 300'000 },
        { .name = "both streams cut at the limit",
            .script = R"(cat "$1" >&2; cat "$1")",
            .keep = 262'144,
            .stdout_total = 300'000,
            .stderr_total = 300'000 },
        { .name = "nothing kept, everything counted",
            .script = R"(cat "$1" "$1" >&2; cat "$1")",
            .keep = 0,
            .stdout_total = 300'000,
            .stderr_total = 600'000 },
        { .name = "no output", .script = "true", .keep = 10, .stdout_total = 0, .stderr_total = 0 },
    };
    for (const auto& c : cases) {
        // The same keep limit applies to both streams.
        auto result = run(shell(c.script, { file }), { .timeout = 60s, .keep_stdout = c.keep, .keep_stderr = c.keep });
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        for (const auto* output : { &result->stdout_output, &result->stderr_output }) {
            // Both streams carry copies of one data file, so each kept prefix is checked against
            // the start of data + data; the doubled string also covers the 600,000-byte stderr
            // case.
            const auto total = output == &result->stdout_output ? c.stdout_total : c.stderr_total;
            EXPECT_EQ(output->total, total) << c.name;
            // For example, keep 262,144 against a total of 300,000 keeps 262,144 bytes and cut()
            // is true, while keep 1 MiB keeps all 300,000 bytes and cut() is false.
            const auto kept = std::min<std::uint64_t>(c.keep, total);
            ASSERT_EQ(output->bytes.size(), kept) << c.name;
            EXPECT_EQ(output->bytes, (data + data).substr(0, kept)) << c.name;
            EXPECT_EQ(output->cut(), total > c.keep) << c.name;
        }
    }
}

TEST(ChildProcess, MemoryStaysBoundedWhateverTheChildWrites)
{
    // The peak is a high-water mark, so the difference taken later measures how far this run
    // pushed it above what the test program had already used.
    const long before = peak_resident_kib();
    ASSERT_GT(before, 0);
    auto result = run(ChildSpec { .program = "/usr/bin/head", .args = { "-c", "300000000", "/dev/zero" } },
        { .timeout = 120s, .keep_stdout = 1000, .keep_stderr = 1000 });
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stdout_output.total, 300'000'000u);
    EXPECT_EQ(result->stdout_output.bytes, std::string(1000, '\0'));
    // 300 MB went through; holding it would raise the peak by that much.
    EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
}

TEST(ChildProcess, PassesEveryArgumentUnchanged)
{
    // Arguments that a shell would split, expand or run; each must arrive as one argument, byte for byte.
    const std::vector<std::string> args = { "plain", "two words", "", "$HOME", "`id`", "a; rm -rf /tmp/x",
        "quote\"inside", "back\\slash", "new\nline", "\xff\xfe not UTF-8", "*" };
    // printf '%s\0' ends each argument with a NUL, which no argument can hold, so the split below
    // recovers every boundary exactly, the empty argument included.
    auto result = run(shell(R"(for a in "$@"; do printf '%s\0' "$a"; done)", args));
    ASSERT_TRUE(result) << result.error().text();
    std::vector<std::string> received;
    std::string current;
    for (char c : result->stdout_output.bytes) {
        if (c == '\0') {
            received.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    EXPECT_EQ(received, args);
}

TEST(ChildProcess, HandsTheChildExactlyTheEnvironmentAskedFor)
{
    // The variable is set in this process only, so it shows up in the child's output just when the
    // environment is inherited.
    zelvo::test::ScopedEnv marker("ZELVO_CHILD_TEST_MARKER", "inherited value");
    struct Case {
        const char* name;
        ChildEnvironment environment;
        std::optional<std::string> exact {}; // the whole of `env`'s output
        std::optional<std::string> contains {};
    };
    const Case cases[] = {
        { .name = "empty by default", .environment = {}, .exact = "" },
        { .name = "exactly the variables, in order",
            .environment = std::vector<EnvVar> { { "B", "2" }, { "A", "one = 1" } },
            .exact = "B=2\nA=one = 1\n" },
        { .name = "a later entry of the same name wins in place",
            .environment = std::vector<EnvVar> { { "PATH", "/first" }, { "X", "x" }, { "PATH", "/second" } },
            .exact = "PATH=/second\nX=x\n" },
        { .name = "inherited when asked",
            .environment = InheritEnvironment {},
            .contains = "ZELVO_CHILD_TEST_MARKER=inherited value\n" },
    };
    for (const auto& c : cases) {
        // env with no arguments prints its whole environment, one NAME=value per line, so the
        // exact cases also show that nothing else was passed.
        auto result = run(ChildSpec { .program = "/usr/bin/env", .environment = c.environment });
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        if (c.exact) {
            EXPECT_EQ(result->stdout_output.bytes, *c.exact) << c.name;
        }
        if (c.contains) {
            EXPECT_NE(result->stdout_output.bytes.find(*c.contains), std::string::npos) << c.name;
        }
    }
}

TEST(ChildProcess, StartsInTheWorkingDirectoryAskedFor)
{
    TempDir dir;
    fs::create_directory(dir / "work dir");
    // pwd -P resolves symbolic links, hence the comparison with fs::canonical; the space in the
    // directory name checks that the path is not split.
    auto result = run(ChildSpec { .program = "/bin/pwd", .args = { "-P" }, .workdir = dir / "work dir" });
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stdout_output.bytes, fs::canonical(dir / "work dir").string() + "\n");
}

TEST(ChildProcess, RefusesWhatCannotBeStarted)
{
    TempDir dir;
    write_test_file(dir / "not-executable", "#!/bin/sh\n");
    write_test_file(dir / "executable", "#!/bin/sh\nexit 0\n");
    // Gives the owner read, write and execute, so the later cases get past the program check and
    // fail on the argument, variable or directory instead.
    fs::permissions(dir / "executable", fs::perms::owner_all);
    struct Case {
        const char* name;
        ChildSpec spec;
        std::string error;
    };
    // The first three texts are the system's error strings for ENOENT and EACCES; the rest are the
    // launcher's own checks.
    const Case cases[] = {
        { .name = "missing program", .spec = { .program = dir / "absent" }, .error = "No such file or directory" },
        { .name = "a file without execute permission",
            .spec = { .program = dir / "not-executable" },
            .error = "Permission denied" },
        { .name = "a folder", .spec = { .program = dir.path() }, .error = "Permission denied" },
        { .name = "a relative program path",
            .spec = { .program = "sh" },
            .error = "the program path is not absolute: sh" },
        { .name = "a NUL byte in an argument",
            .spec = { .program = dir / "executable", .args = { std::string("a\0b", 3) } },
            .error = "an argument holds a NUL byte" },
        { .name = "'=' in a variable name",
            .spec = { .program = dir / "executable", .environment = std::vector<EnvVar> { { "A=B", "x" } } },
            .error = "an environment variable name is empty or holds '=' or a NUL byte" },
        { .name = "a missing working directory",
            .spec = { .program = dir / "executable", .workdir = dir / "absent" },
            .error = "cannot enter the working directory: No such file or directory" },
    };
    for (const auto& c : cases) {
        auto result = run(c.spec);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
}

TEST(ChildProcess, TimeOutKillsTheWholeGroup)
{
    struct Case {
        const char* name;
        std::string script;
    };
    // Each child writes its process id (its group's id) to a file first.
    const Case cases[] = {
        { .name = "a child that sleeps", .script = R"(echo $$ > "$1"; exec sleep 600)" },
        { .name = "a child that ignores SIGTERM", .script = R"(trap '' TERM; echo $$ > "$1"; sleep 600; sleep 600)" },
        { .name = "children of the child", .script = R"(echo $$ > "$1"; sleep 600 & sleep 600 & wait)" },
        // The child ends at once, but its own child holds the output pipe open: the run waits for the end of
        // the output, so the time-out ends it.
        { .name = "a grandchild holding the pipe", .script = R"(echo $$ > "$1"; sleep 600 & exit 0)" },
        { .name = "a child writing without end", .script = R"(echo $$ > "$1"; exec yes)" },
    };
    for (const auto& c : cases) {
        TempDir dir;
        // A 2000 ms time-out against children that run for 600 s means each case can end only
        // through the time-out.
        auto result = run(
            shell(c.script, { (dir / "pid").string() }), { .timeout = 2000ms, .keep_stdout = 100, .keep_stderr = 100 });
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), ErrorKind::Timeout) << c.name;
        // The message gives the time-out that was configured, in milliseconds.
        EXPECT_EQ(result.error().text(), "timed out after 2000ms") << c.name;
        // The child wrote $$ before anything else; since it leads its own group, that id is also
        // the group to check.
        const pid_t group = std::stoi(zelvo::test::read_test_file(dir / "pid"));
        EXPECT_TRUE(group_ends(group)) << c.name;
        EXPECT_TRUE(process_reaped(group)) << c.name << ": the leader stays a zombie";
    }
}

TEST(ChildProcess, DroppingTheChildKillsItsGroupAndReapsIt)
{
    // The shell waits on two background sleeps, so three processes are in the group when the
    // handle is dropped.
    auto spawned = block_on(ChildProcess::spawn(shell("sleep 600 & sleep 600 & wait")));
    ASSERT_TRUE(spawned) << spawned.error().text();
    const pid_t pid = spawned->pid();
    ASSERT_GT(pid, 0);
    auto stat = proc_stat(pid);
    ASSERT_TRUE(stat);
    // The expected group is the child's own and not this program's, so killing it reaches the
    // sleeps but not the test.
    EXPECT_EQ(stat->group, pid) << "the child leads a group of its own";
    EXPECT_NE(stat->group, ::getpgrp());

    // Assigning an error to the Result destroys the ChildProcess it held, and that destruction is
    // what is being tested.
    spawned = fail("dropped");
    EXPECT_TRUE(group_ends(pid));
    EXPECT_TRUE(process_reaped(pid));
}

TEST(ChildProcess, WaitSeesAnExitThatHappenedBeforeIt)
{
    auto spawned = block_on(ChildProcess::spawn(ChildSpec { .program = "/bin/true" }));
    ASSERT_TRUE(spawned) << spawned.error().text();
    // The child has long exited when the wait starts (its readiness came before any wait was queued).
    while (proc_stat(spawned->pid()) && proc_stat(spawned->pid())->state != 'Z')
        std::this_thread::yield();
    // Two rounds: the second wait must report the same status even though the first one already
    // collected the exit.
    for (int round = 0; round < 2; ++round) {
        auto status = block_on(spawned->wait());
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(*status, (ExitStatus { ExitStatus::How::Exited, 0 }));
    }
}

TEST(ChildProcess, WaitCanBeCancelledAndTheChildRunsOn)
{
    auto spawned = block_on(ChildProcess::spawn(ChildSpec { .program = "/bin/sleep", .args = { "600" } }));
    ASSERT_TRUE(spawned) << spawned.error().text();
    // The 100 ms time-out cancels the wait; the state checked next shows that cancelling neither
    // killed the child nor reaped it.
    auto waited = block_on(with_timeout(spawned->wait(), 100ms));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), ErrorKind::Timeout);
    auto stat = proc_stat(spawned->pid());
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->state, 'Z');
    ASSERT_TRUE(spawned->kill_group());
    auto status = block_on(spawned->wait());
    ASSERT_TRUE(status) << status.error().text();
    // The expected status shows that kill_group ended the child with SIGKILL, and that a fresh
    // wait after a cancelled one still reports it.
    EXPECT_EQ(*status, (ExitStatus { ExitStatus::How::Signalled, SIGKILL }));
}

Task<Result<std::string>> echo_through_cat(ChildProcess& child, const std::string& input)
{
    using namespace boost::asio::experimental::awaitable_operators;
    // The pipe ends are moved out of the child so that the feed task and the drain can each own
    // one.
    auto in = std::move(*child.take_stdin());
    auto out = std::move(*child.take_stdout());
    auto feed = [](ChildInput in, const std::string& input) -> Task<Result<void>> {
        auto written = co_await in.write_all(input);
        // Closing stdin after the write gives cat end of input, so cat exits and its output
        // reaches end of file.
        in.close();
        co_return written;
    };
    // The && operator runs the write and the drain together. Doing them in turn would stall: cat
    // blocks once its output pipe fills, and the write then never finishes. The limit of
    // input.size() + 1 keeps one byte more than expected, so extra output would fail the
    // comparison.
    auto [written, output] = co_await (feed(std::move(in), input) && out.drain(input.size() + 1));
    CO_TRY(written);
    auto captured = CO_TRY(output);
    co_return captured.bytes;
}

TEST(ChildProcess, FeedsStandardInput)
{
    // Four megabytes: the pipe fills many times over, so writing waits for the child to read.
    const std::string input = random_bytes(4 << 20);
    auto spawned = block_on(ChildProcess::spawn(ChildSpec { .program = "/bin/cat", .stdin_mode = ChildStdio::Pipe }));
    ASSERT_TRUE(spawned) << spawned.error().text();
    auto echoed = block_on(echo_through_cat(*spawned, input));
    ASSERT_TRUE(echoed) << echoed.error().text();
    // Comparing with == inside EXPECT_TRUE keeps a 4 MiB mismatch out of the failure message.
    EXPECT_TRUE(*echoed == input);
    auto status = block_on(spawned->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->shell_code(), 0);
}

// A pipe of the capacity asked for takes a write of that much at once, while the child reads nothing; a pipe of
// the default size (64 KiB) makes the same write wait for the child.
TEST(ChildProcess, APipeOfTheCapacityAskedForTakesALargeWriteAtOnce)
{
    struct Case {
        std::size_t capacity;
        bool written_at_once;
    };
    const std::string message(200 * 1024, 'x');
    // Capacity 0 leaves the default pipe size, so 200 KiB cannot fit and the write is still
    // waiting after 300 ms; 256 KiB holds the whole message.
    for (const Case c : { Case { 0, false }, Case { 256 * 1024, true } }) {
        auto spawned = block_on(ChildProcess::spawn(ChildSpec { .program = "/bin/sleep",
            .args = { "600" },
            .stdin_mode = ChildStdio::Pipe,
            .stdout_mode = ChildStdio::Null,
            .stderr_mode = ChildStdio::Null,
            .pipe_capacity = c.capacity }));
        ASSERT_TRUE(spawned) << spawned.error().text();
        auto in = std::move(*spawned->take_stdin());
        auto written = block_on(with_timeout(in.write_all(message), 300ms));
        EXPECT_EQ(written.has_value(), c.written_at_once) << c.capacity;
        if (!written) {
            EXPECT_EQ(written.error().kind(), ErrorKind::Timeout);
        }
        // The sleep is killed and waited for, so no child outlives its case.
        ASSERT_TRUE(spawned->kill_group());
        (void)block_on(spawned->wait());
    }
}

// What a write that met the closed reader left on the writing thread: whether SIGPIPE is pending there and
// whether it is blocked.
struct SignalState {
    bool pending;
    bool blocked;
};

SignalState sigpipe_state_here()
{
    sigset_t pending;
    sigset_t mask;
    sigpending(&pending);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // sigismember returns 1 for a member, 0 for a non-member and -1 on error, so comparing with 1
    // turns an error into false.
    return { sigismember(&pending, SIGPIPE) == 1, sigismember(&mask, SIGPIPE) == 1 };
}

// Writes until the pipe reports the closed reader, then looks at the thread it is on (write_all returns at once
// on EPIPE, so still the thread of the failed write).
Task<Result<void>> write_until_refused(ChildInput& in, std::optional<SignalState>& after)
{
    const std::string chunk(1 << 16, 'x');
    Result<void> written;
    // Up to 1000 chunks of 64 KiB; the reader is already closed, so the first write is expected to
    // fail, and the bound keeps a broken case from writing forever.
    for (int i = 0; i < 1000 && written; ++i)
        written = co_await in.write_all(chunk);
    after = sigpipe_state_here();
    co_return written;
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingFailsWithoutSignal)
{
    // The child closes its input and says so; every write after that meets the closed reader at once (a SIGPIPE
    // would end this test program instead). Task threads keep the signal blocked and write without touching the
    // mask; any other thread blocks it for the call only. Either way nothing is left pending.
    struct Case {
        const char* name;
        bool on_task_thread;
    };
    const Case cases[] = {
        { .name = "from a task thread", .on_task_thread = true },
        { .name = "from a plain thread (the first stretch of spawn_here)", .on_task_thread = false },
    };
    for (const auto& c : cases) {
        auto spawned = block_on(ChildProcess::spawn(ChildSpec { .program = "/bin/sh",
            .args = { "-c", "exec 0<&-; echo closed; sleep 600" },
            .stdin_mode = ChildStdio::Pipe }));
        ASSERT_TRUE(spawned) << c.name << ": " << spawned.error().text();
        auto in = std::move(*spawned->take_stdin());
        auto out = std::move(*spawned->take_stdout());
        std::array<char, 16> said {};
        // The child prints "closed" only after closing its input, so reading any of it puts the
        // writes after the close.
        auto read = block_on(out.read_some(said));
        ASSERT_TRUE(read && *read > 0) << c.name;

        std::optional<SignalState> after;
        std::optional<Result<void>> written;
        if (c.on_task_thread) {
            written = block_on(write_until_refused(in, after));
        } else {
            // The task starts on this thread. Because a refused write does not suspend, written
            // should be set before spawn_here returns; a write that waited would leave it empty.
            spawn_here([](ChildInput& in, std::optional<SignalState>& after,
                           std::optional<Result<void>>& written) -> Task<void> {
                written = co_await write_until_refused(in, after);
            }(in, after, written));
            ASSERT_TRUE(written.has_value()) << c.name << ": the write waited instead of failing at once";
        }
        ASSERT_FALSE(*written) << c.name;
        // "Broken pipe" is the system's error text for EPIPE.
        EXPECT_EQ(written->error().text(), "Broken pipe") << c.name;
        ASSERT_TRUE(after) << c.name;
        EXPECT_FALSE(after->pending) << c.name;
        // Blocked is expected only on a task thread; a plain thread must get its mask back as it
        // was after the write.
        EXPECT_EQ(after->blocked, c.on_task_thread) << c.name;
    }
}

TEST(ChildProcess, TheChildDiesWithThisProcess)
{
    // Runs the InChild.SpawnAndExit test below in a separate process, which prints its child's pid
    // and exits without dropping the child.
    auto child = zelvo::test::run_in_child("SpawnAndExit");
    ASSERT_EQ(child.exit_code, 0) << child.output;
    auto marker = child.output.find("pid=");
    ASSERT_NE(marker, std::string::npos) << child.output;
    const pid_t orphan = std::stoi(child.output.substr(marker + 4));
    // The sleep was asked to run for 600 s, so its group ending shows it was killed when its
    // parent process exited.
    EXPECT_TRUE(group_ends(orphan));
}

TEST(InChild, SpawnAndExit)
{
    ZELVO_CHILD_ONLY();
    auto spawned = block_on(ChildProcess::spawn(ChildSpec { .program = "/bin/sleep", .args = { "600" } }));
    ASSERT_TRUE(spawned) << spawned.error().text();
    // The parent test looks for the "pid=" prefix; the flush puts the line into the output before
    // the process ends.
    std::printf("pid=%d\n", spawned->pid());
    std::fflush(stdout);
    // Never dropped (kept in static storage, which no destructor visits): when this process ends, only the
    // death signal can end the child.
    alignas(ChildProcess) static unsigned char storage[sizeof(ChildProcess)];
    new (storage) ChildProcess(std::move(*spawned));
}

} // namespace
} // namespace zelvo::core
