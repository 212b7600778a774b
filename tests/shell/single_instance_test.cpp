// The single-instance plug-in with real processes: a first launch of the probe program listens, later launches
// hand it their command line and end with exit code 0. The deep-link rule runs on what they hand over.

#include "shell/plugins/single_instance.h"

#include "core/build_info.h"
#include "core/json.h"
#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// The process environment, copied for each probe with its XDG_RUNTIME_DIR replaced.
extern char** environ;

namespace zelvo::shell {
namespace {

using core::Json;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// The probe program's path from the build. It is both the executable spawned and the argv[0] that
// every hand-over reports.
const std::string kProbe = ZV_INSTANCE_PROBE;

// A probe process with a pipe on its standard output and, when asked, one on its standard input.
class Probe {
public:
    // Both pipes carry O_CLOEXEC, so no probe inherits another probe's pipe ends. The file
    // actions' dup2 onto descriptors 0 and 1 gives the child copies without that flag. Without
    // keep_stdin the child reads /dev/null, which suits a later launch that ends during the build.
    Probe(const std::vector<std::string>& args, const fs::path& runtime_dir, const fs::path& cwd, bool keep_stdin)
    {
        int out[2];
        int in[2] = { -1, -1 };
        if (pipe2(out, O_CLOEXEC) != 0 || (keep_stdin && pipe2(in, O_CLOEXEC) != 0)) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (keep_stdin)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The probe reports getcwd() as its working directory, so a hand-over's cwd is this
        // folder.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

        std::vector<std::string> argv_text { kProbe };
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_text)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The parent's environment minus any XDG_RUNTIME_DIR, then the test's own value, so the
        // probes of one test meet under its temporary folder. 16 is the length of
        // "XDG_RUNTIME_DIR=".
        std::vector<std::string> env_text;
        for (char** entry = environ; *entry; ++entry)
            if (std::strncmp(*entry, "XDG_RUNTIME_DIR=", 16) != 0)
                env_text.emplace_back(*entry);
        env_text.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
        std::vector<char*> env;
        for (auto& entry : env_text)
            env.push_back(entry.data());
        env.push_back(nullptr);

        int rc = posix_spawn(&m_pid, kProbe.c_str(), &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (keep_stdin)
            ::close(in[0]);
        // On a failed spawn m_pid is set back to -1 and m_stdout stays null, so the destructor
        // kills nothing and next_line returns nullopt.
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
            m_pid = -1;
            ::close(out[0]);
            if (keep_stdin)
                ::close(in[1]);
            return;
        }
        m_stdin = in[1];
        m_stdout = fdopen(out[0], "r");
    }
    // Closing standard input first lets a first launch end its loop. A probe that was never waited
    // for is then killed and reaped, so a failing test leaves no process behind.
    ~Probe()
    {
        close_stdin();
        if (m_pid > 0 && !m_waited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_stdout)
            std::fclose(m_stdout);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The next line of its output, or nullopt at the end of it.
    std::optional<Json> next_line()
    {
        if (!m_stdout)
            return std::nullopt;
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t length = getline(&line, &capacity, m_stdout);
        std::optional<Json> parsed;
        // getline blocks until a whole line or end of file arrives. A line that is not JSON still
        // comes back, as a discarded value, after failing the test.
        if (length > 0) {
            parsed = Json::parse(std::string(line, static_cast<size_t>(length)), nullptr, false);
            if (parsed->is_discarded())
                ADD_FAILURE() << "the probe wrote a line that is not JSON: " << line;
        }
        std::free(line);
        return parsed;
    }
    // Ends its input: a first launch then quits.
    void close_stdin()
    {
        // The descriptor is reset to -1, so a second call, such as the destructor's, closes
        // nothing.
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
    }
    // The exit code, or -1 when it did not exit normally.
    int wait()
    {
        int status = 0;
        // A failed spawn, a waitpid error or a death by signal all give -1. m_waited keeps the
        // destructor from signalling a pid that was already reaped.
        if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_waited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill_hard()
    {
        ::kill(m_pid, SIGKILL);
        wait();
    }

private:
    pid_t m_pid { -1 };
    int m_stdin { -1 };
    FILE* m_stdout { nullptr };
    bool m_waited { false };
};

// Lines of a first launch until (and with) the one that holds `key`.
std::vector<Json> lines_until(Probe& probe, const std::string& key)
{
    std::vector<Json> lines;
    while (auto line = probe.next_line()) {
        lines.push_back(*line);
        if (line->contains(key))
            return lines;
    }
    // Callers assert that the result is not empty and then read back(). The failure recorded here
    // is what reports a missing key when some other lines did come.
    ADD_FAILURE() << "the probe's output ended before a line with \"" << key << "\"";
    return lines;
}

// Collects the payload of every deep-link announcement among `lines`, in order.
std::vector<Json> deep_links_in(const std::vector<Json>& lines)
{
    std::vector<Json> links;
    for (const auto& line : lines)
        if (line.contains("deep_link"))
            links.push_back(line["deep_link"]);
    return links;
}

TEST(SingleInstance, LaterLaunchesHandOverTheirCommandLineAndOnlyALoneDeepLinkIsAnnounced)
{
    TempDir runtime;
    TempDir work;
    // canonical() resolves links in the temporary path, matching what getcwd() reports inside the
    // probe.
    auto cwd = fs::canonical(work.path());
    Probe first({}, runtime.path(), cwd, true);
    auto ready = lines_until(first, "ready");
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.back()["current"], Json()) << "no deep link at the first launch";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> announced;
    };
    // Only a lone argument that is a URL of the configured scheme is announced, and the scheme is
    // compared without regard to case. The payload is that link in an array of one.
    const Case cases[] = {
        { "a sign-in return link", { "korvan-zelvo://login?state=abc" }, "korvan-zelvo://login?state=abc" },
        { "a deep link and one more argument", { "korvan-zelvo://login?state=abc", "--verbose" }, std::nullopt },
        { "no argument", {}, std::nullopt },
        { "a link of another scheme", { "https://zelvo.korvan.com/login?state=abc" }, std::nullopt },
        { "not a URL", { "korvan-zelvo" }, std::nullopt },
        { "the scheme in capitals", { "KORVAN-ZELVO://open" }, "KORVAN-ZELVO://open" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe second(c.args, runtime.path(), cwd, false);
        // Each later launch must hand over and exit 0 before the first launch's output is read.
        // Its own output then ends without a line.
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(second.next_line(), std::nullopt) << "a later launch writes nothing and never gets ready";

        // The handler runs the deep-link rule before printing the hand-over, and announcements are
        // collected only up to the hand-over line. An announcement must therefore arrive before
        // that line to count.
        auto lines = lines_until(first, "second_launch");
        ASSERT_FALSE(lines.empty());
        // The first launch receives argv[0] as kProbe, followed by the arguments exactly as given.
        std::vector<std::string> expected_argv { kProbe };
        expected_argv.insert(expected_argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(lines.back()["second_launch"]["argv"], Json(expected_argv));
        EXPECT_EQ(lines.back()["second_launch"]["cwd"], cwd.string());
        auto links = deep_links_in(lines);
        if (c.announced) {
            ASSERT_EQ(links.size(), 1u);
            EXPECT_EQ(links[0], Json::array({ *c.announced }));
        } else {
            EXPECT_TRUE(links.empty()) << links.size() << " announcements";
        }
    }
    // Ending its input ends the first launch's loop, and it must exit 0.
    first.close_stdin();
    EXPECT_EQ(first.wait(), 0);
}

// A same-user connection that sends a byte now and then and never ends its message holds no later launch, and the
// listener drops it once its whole-message deadline has passed.
TEST(SingleInstance, AConnectionThatNeverFinishesHoldsNoOtherAndIsDroppedAtItsDeadline)
{
    TempDir runtime;
    Probe first({}, runtime.path(), runtime.path(), true);
    ASSERT_FALSE(lines_until(first, "ready").empty());

    // A raw client on the listener's socket, found at identifier/instance.sock under the runtime
    // folder.
    int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto path = runtime.path() / build::kAppIdentifier / "instance.sock";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(slow, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    std::atomic<bool> dropped { false };
    // One '{' every 200 ms keeps the message open without ending it. MSG_NOSIGNAL turns a write to
    // a closed socket into an error instead of SIGPIPE. A non-blocking recv that returns 0 means
    // the listener closed its end; -1 means there is nothing to read yet.
    std::thread trickle([&] {
        // Until the listener closes the connection (a safety limit of a minute ends a broken test).
        for (int i = 0; i < 300; ++i) {
            if (::send(slow, "{", 1, MSG_NOSIGNAL) < 0) {
                dropped = true;
                return;
            }
            char byte;
            if (::recv(slow, &byte, 1, MSG_DONTWAIT) == 0) {
                dropped = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    // This launch starts while the slow connection is still open, so a successful hand-over shows
    // the listener serves other launches meanwhile.
    Probe second({ "korvan-zelvo://login?state=abc" }, runtime.path(), runtime.path(), false);
    EXPECT_EQ(second.wait(), 0);
    auto lines = lines_until(first, "second_launch");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["second_launch"]["argv"], Json::array({ kProbe, "korvan-zelvo://login?state=abc" }));

    // join waits until the listener drops the slow connection or the 300 tries run out; `dropped`
    // tells which happened.
    trickle.join();
    ::close(slow);
    EXPECT_TRUE(dropped) << "the listener kept a connection that never ended its message";
    first.close_stdin();
    EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstance, FirstLaunchTakesItsOwnDeepLinkAsTheCurrentOne)
{
    TempDir runtime;
    Probe first({ "korvan-zelvo://login?state=first" }, runtime.path(), runtime.path(), true);
    auto ready = lines_until(first, "ready");
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.back()["current"], Json::array({ "korvan-zelvo://login?state=first" }));
    first.close_stdin();
    EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstance, TwoLaunchesStartedTogetherEndWithOneInstance)
{
    TempDir runtime;
    // Both probes start at once, and exactly one must become the first launch and take the other's
    // command line.
    Probe a({}, runtime.path(), runtime.path(), true);
    Probe b({}, runtime.path(), runtime.path(), true);
    // A later launch writes nothing; the first one writes "ready" (and, before or after it, the hand-over).
    auto a_first = a.next_line();
    // The later launch exits without output, so its next_line() is nullopt. A nullopt from `a`
    // therefore marks `b` as the first launch; if `a` did write, that line is kept for note().
    Probe& first = a_first ? a : b;
    Probe& second = a_first ? b : a;
    EXPECT_EQ(second.wait(), 0);
    bool ready = false;
    bool handed_over = false;
    auto note = [&](const Json& line) {
        ready = ready || line.contains("ready");
        handed_over = handed_over || line.contains("second_launch");
    };
    if (a_first)
        note(*a_first);
    // "ready" and the hand-over may come in either order, so lines are read until both have been
    // seen.
    while (!(ready && handed_over)) {
        auto line = first.next_line();
        ASSERT_TRUE(line.has_value()) << "the first launch ended before it was ready and took the other launch";
        note(*line);
    }
    first.close_stdin();
    EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstance, ASocketLeftByAKilledInstanceIsReplaced)
{
    TempDir runtime;
    {
        // The probe object ends with the inner scope after kill_hard, which already reaped it, so
        // its destructor sends no second signal.
        Probe dead({}, runtime.path(), runtime.path(), true);
        ASSERT_FALSE(lines_until(dead, "ready").empty());
        dead.kill_hard();
    }
    auto socket = runtime.path() / build::kAppIdentifier / "instance.sock";
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket))) << "the killed instance left its socket behind";

    // A new launch must get past the stale socket and become ready itself, rather than handing
    // over to a dead instance.
    Probe next({}, runtime.path(), runtime.path(), true);
    EXPECT_FALSE(lines_until(next, "ready").empty());
    next.close_stdin();
    EXPECT_EQ(next.wait(), 0);
}

TEST(SingleInstance, RefusesAFolderThatIsNotPrivate)
{
    struct Case {
        const char* name;
        std::function<bool(const fs::path& folder, const fs::path& runtime)> make; // false: skip the row
        const char* error;
    };
    const Case cases[] = {
        { "open to the group and others",
            [](const fs::path& folder, const fs::path&) {
                // mkdir's mode is reduced by the umask, so chmod sets exactly the bits the row
                // needs.
                return ::mkdir(folder.c_str(), 0755) == 0 && ::chmod(folder.c_str(), 0755) == 0;
            },
            "other users have rights on it (mode 0755)" },
        { "writable by the group",
            [](const fs::path& folder, const fs::path&) {
                // 0720 gives the group write rights on a folder that is otherwise private.
                return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0720) == 0;
            },
            "other users have rights on it (mode 0720)" },
        { "owned by another user",
            [](const fs::path& folder, const fs::path&) {
                // Only root can give a folder away.
                return ::geteuid() == 0 && ::mkdir(folder.c_str(), 0700) == 0
                    && ::chown(folder.c_str(), 65534, 65534) == 0;
            },
            "it belongs to user 65534" },
        { "a link to a private folder",
            [](const fs::path& folder, const fs::path& runtime) {
                // The link points at a folder that is private itself, so only the fact that it is
                // a link can be refused.
                auto target = runtime / "elsewhere";
                return ::mkdir(target.c_str(), 0700) == 0 && ::symlink(target.c_str(), folder.c_str()) == 0;
            },
            "it is a symbolic link" },
        { "a file",
            [](const fs::path& folder, const fs::path&) {
                test::write_test_file(folder, "");
                return true;
            },
            "it is not a folder" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir runtime;
        // The plug-in is built inside this process, so XDG_RUNTIME_DIR is set here for the
        // duration of the row.
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
        auto folder = runtime.path() / build::kAppIdentifier;
        // A row that cannot be set up here, such as the chown without root, is skipped and noted
        // on standard output.
        if (!c.make(folder, runtime.path())) {
            std::printf("skipped \"%s\": cannot be set up here\n", c.name);
            continue;
        }
        Builder builder;
        // No second-launch callback is given, because these rows only build the shell and never
        // run a loop.
        builder.plugin(std::make_shared<SingleInstancePlugin>(nullptr));
        headless::Options options;
        auto built = builder.build(test::config_granting({}), headless::make_backend(options));
        ASSERT_FALSE(built.has_value()) << "the shell was built on a folder that is not private";
        // The error must name the refused folder and, checked separately, the row's reason.
        EXPECT_NE(
            built.error().text().find("refusing the single-instance folder " + folder.string()), std::string::npos)
            << built.error().text();
        EXPECT_NE(built.error().text().find(c.error), std::string::npos) << built.error().text();
        // The refused folder must not have received a socket.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "instance.sock"))) << "no socket in a refused folder";
    }
}

TEST(SingleInstance, CreatesAMissingFolderPrivateAndListensInIt)
{
    TempDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    auto folder = runtime.path() / build::kAppIdentifier;
    {
        Builder builder;
        builder.plugin(std::make_shared<SingleInstancePlugin>(nullptr));
        // Default options are enough, because the shell is only built here and no loop runs.
        auto built = builder.build(test::config_granting({}), headless::make_backend(headless::Options {}));
        ASSERT_TRUE(built.has_value()) << built.error().text();
        struct stat info { };
        // lstat is used so a link in the folder's place fails S_ISDIR instead of being followed.
        // All permission and special bits must be exactly 0700.
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat((folder / "instance.sock").c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
    }
}

} // namespace
} // namespace zelvo::shell
