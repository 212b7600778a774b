// The crash-report client end to end: a child program installs it against a loopback endpoint and panics,
// crashes or sends messages; the loopback server records what arrives.

#include "core/build_info.h"
#include "crash/event_filter.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Declared so that run_probe can copy the parent's environment entry by entry.
extern char** environ;

namespace zelvo::crash {
namespace {

using nlohmann::json;
using test::HttpServer;
using test::RecordedRequest;
using test::TempDir;

// Goes into the user part of the DSN, and must come back in the auth header of each request.
constexpr const char* kKey = "0123456789abcdef0123456789ABCDEF";
// The probe puts this text in its panic message. It must appear on the child's standard error but
// never in any request body.
constexpr const char* kSecret = "probe-secret-7f3a";
// The envelope path the client must derive from the DSN path. The project id 101 is the last
// segment of the DSN path. "api/" is inserted before it and "envelope/" is appended after it.
constexpr const char* kEnvelopePath = "/api/core/v4/reports/sentry/api/101/envelope/";
// Category and message of the event the probe sends last in the resume, messages and
// test-mode-send runs. The tests rely on it to show that reporting worked to the end of the run.
constexpr const char* kMarkerCategory = "zelvo.approvals";
constexpr const char* kMarkerMessage = "Approval resolution emission failed";

// If spawning fails, neither exit_code nor a signal number is set. Otherwise one of them is set,
// depending on how the child ended.
struct ProbeRun {
    std::optional<int> exit_code; // when the child exited
    int signal_number {}; // when a signal ended it
    std::string stderr_text;
};

// Runs the probe with the given arguments, its standard error captured in a file. ZELVO_E2E_TESTING is set only
// when asked, and no proxy variable reaches the child, so its requests go straight to the loopback server.
ProbeRun run_probe(const TempDir& dir, std::vector<std::string> arguments, bool test_mode = false)
{
    // Numbers the standard-error files so that a second run in the same directory, such as a
    // resume after a crash, does not truncate the first run's output.
    static int runs = 0;
    const auto stderr_path = dir / ("stderr-" + std::to_string(++runs) + ".txt");
    // In a sanitizer build the probe's own fatal-signal handlers must get the signals, not the sanitizer's.
    std::string sanitizer_options = "ASAN_OPTIONS=allow_user_segv_handler=1";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // The name is the text before the first '='. For an entry with no '=', find gives npos and
        // the whole entry is taken.
        const auto name = text.substr(0, text.find('='));
        // Dropped so that test mode comes only from test_mode, and these proxy variables do not
        // reroute requests meant for the loopback server.
        if (name == "ZELVO_E2E_TESTING" || name == "http_proxy" || name == "https_proxy" || name == "HTTPS_PROXY"
            || name == "all_proxy" || name == "ALL_PROXY")
            continue;
        if (name == "ASAN_OPTIONS") {
            sanitizer_options = std::string(text) + ":allow_user_segv_handler=1";
            continue;
        }
        environment.emplace_back(text);
    }
    environment.push_back(sanitizer_options);
    if (test_mode)
        environment.emplace_back("ZELVO_E2E_TESTING=1");

    arguments.insert(arguments.begin(), ZV_CRASH_PROBE);
    // The pointers point into arguments and environment. Both vectors stay alive until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes to a fresh file readable only by its owner. Standard output
    // is discarded.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // posix_spawn returns an error number instead of setting errno, which is why that number is
    // passed to strerror below.
    const int spawned = posix_spawn(&child, ZV_CRASH_PROBE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProbeRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start the probe: " << std::strerror(spawned);
        return run;
    }
    int status = 0;
    // Retries when a signal interrupts the wait, so the status always belongs to the child's
    // actual end.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        run.signal_number = WTERMSIG(status);
    // Read only after the child has ended, so the file holds everything it wrote.
    run.stderr_text = test::read_test_file(stderr_path);
    return run;
}

struct Envelope {
    json header;
    json item;
    json event;
};

// Splits an envelope into its three lines and checks that the item header's length is the payload's.
Envelope parse_envelope(const std::string& body)
{
    Envelope envelope;
    // For a body such as "H\nI\nPAYLOAD\n": first is 1 and second is 3, so the payload starts at
    // 4, and the item's length decides how much of it to take.
    const auto first = body.find('\n');
    const auto second = body.find('\n', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        ADD_FAILURE() << "not an envelope: " << body;
        return envelope;
    }
    envelope.header = json::parse(body.substr(0, first));
    envelope.item = json::parse(body.substr(first + 1, second - first - 1));
    EXPECT_EQ(envelope.item.value("type", ""), "event");
    // With a length of 7 and the body above, after is "\n" and the check passes. A length of 6
    // would leave "D\n" behind, and the check would fail.
    const auto length = envelope.item.value("length", std::size_t { 0 });
    const auto payload = body.substr(second + 1, length);
    const auto after = body.substr(std::min(body.size(), second + 1 + length));
    EXPECT_TRUE(after == "\n" || after.empty()) << "the item length does not match the payload";
    envelope.event = json::parse(payload);
    return envelope;
}

// Builds the DSN as scheme, the key as user, the loopback host with the server's port, then a path
// ending in the project id 101.
std::string loopback_dsn(const HttpServer& server)
{
    return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server.port())
        + "/api/core/v4/reports/sentry/101";
}

// Checks the request and envelope shape every sent event shares, and returns the event.
json expect_envelope(const RecordedRequest& request, const std::string& dsn)
{
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kEnvelopePath);
    EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
    EXPECT_EQ(request.header("X-Sentry-Auth"),
        "Sentry sentry_version=7, sentry_key=" + std::string(kKey) + ", sentry_client=zelvo-native/"
            + std::string(build::kVersion));
    auto envelope = parse_envelope(request.body);
    EXPECT_EQ(envelope.header.value("dsn", ""), dsn);
    EXPECT_TRUE(envelope.header.contains("sent_at"));
    // The two defaults differ, so an id missing from both places fails the check instead of
    // matching two empty strings.
    EXPECT_EQ(envelope.header.value("event_id", "-"), envelope.event.value("event_id", ""));
    EXPECT_EQ(envelope.event.value("event_id", "").size(), 32u);
    EXPECT_EQ(envelope.event.value("release", ""), "zelvo-desktop@" + std::string(build::kVersion));
    EXPECT_EQ(envelope.event.value("environment", ""), "production");
    EXPECT_EQ(envelope.event["sdk"].value("name", ""), "zelvo-native");
    EXPECT_TRUE(envelope.event.contains("timestamp"));
    // Each of these keys must be absent from every event the client sends.
    for (const char* absent : { "contexts", "user", "request", "breadcrumbs", "server_name", "extra", "modules" })
        EXPECT_FALSE(envelope.event.contains(absent)) << absent << " must not be sent";
    return envelope.event;
}

// True only for a string containing '/' or '\\'. A missing field arrives here as JSON null and
// passes.
bool holds_separator(const json& value)
{
    return value.is_string() && value.get<std::string>().find_first_of("/\\") != std::string::npos;
}

// The panic event as it must leave the machine. `function` must be one of its frames, and the newest frame must
// be the code that panicked, not the crash client reporting it: a function starting with `newest`, or a frame of
// the module `newest`.
void expect_panic_event(
    const RecordedRequest& request, const std::string& dsn, const std::string& function, const std::string& newest)
{
    // Searches the raw body, so the secret must not appear anywhere in the request, parsed field
    // or not.
    EXPECT_EQ(request.body.find(kSecret), std::string::npos) << "the panic message was sent";
    const json event = expect_envelope(request, dsn);
    EXPECT_EQ(event.value("level", ""), "fatal");
    EXPECT_EQ(event.value("platform", ""), "native");
    EXPECT_EQ(event["tags"], json({ { "component", "native" }, { "os", "linux" }, { "arch", build::kArch } }));
    EXPECT_FALSE(event.contains("message"));
    EXPECT_FALSE(event.contains("logger"));

    const auto& values = event["exception"]["values"];
    ASSERT_EQ(values.size(), 1u);
    const auto& exception = values[0];
    EXPECT_EQ(exception.value("type", ""), "panic");
    // The exception's value is the fixed kPanicTitle, never the panic message.
    EXPECT_EQ(exception.value("value", ""), kPanicTitle);
    EXPECT_EQ(exception["mechanism"], json({ { "type", "panic" }, { "handled", false } }));
    for (const char* absent : { "module", "thread_id", "raw_stacktrace" })
        EXPECT_FALSE(exception.contains(absent)) << absent;

    const auto& frames = exception["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    bool found = false;
    for (const auto& frame : frames) {
        EXPECT_TRUE(frame.contains("instruction_addr"));
        EXPECT_FALSE(holds_separator(frame.value("package", json())));
        EXPECT_FALSE(holds_separator(frame.value("filename", json())));
        for (const char* absent : { "abs_path", "context_line", "pre_context", "post_context", "vars" })
            EXPECT_FALSE(frame.contains(absent)) << absent;
        // Matches on a prefix, so a function name followed by further text still counts.
        found = found || frame.value("function", "").starts_with(function);
    }
    EXPECT_TRUE(found) << "no frame of " << function << " in " << frames.dump(1);
    const auto& last = frames.back();
    // The newest frame is the last one. It may name a module instead of a function, such as
    // "libc.so.6", given as a bare file name since separators are rejected above.
    EXPECT_TRUE(last.value("function", "").starts_with(newest) || last.value("package", "") == newest) << last.dump();

    const auto& images = event["debug_meta"]["images"];
    ASSERT_FALSE(images.empty());
    bool probe_image = false;
    for (const auto& image : images) {
        EXPECT_EQ(image.value("type", ""), "symbolic");
        for (const char* name : { "code_file", "name", "debug_file" })
            EXPECT_FALSE(holds_separator(image.value(name, json()))) << image.dump();
        // The probe's own image must be listed by its bare file name, with no directory.
        probe_image = probe_image || image.value("code_file", "") == "zv_crash_probe";
    }
    EXPECT_TRUE(probe_image) << "the program's own image is missing";
}

TEST(CrashReporting, PanicIsSentOnceWithoutItsMessageAndEndsWith101)
{
    struct Case {
        const char* mode;
        const char* frame;
        const char* newest; // an uncaught exception ends in the C++ run time's terminate machinery
        const char* stderr_part;
    };
    // The throwing modes and terminate end in the C++ run time, so their newest frame is in
    // libstdc++.so.6, while fatal's newest frame is the failing function itself. The secret must
    // still reach the child's own standard error, except for terminate, which prints its own text.
    const Case cases[] = {
        { "throw", "zelvo::crash_probe::throw_from_deep_inside", "libstdc++.so.6", kSecret },
        { "throw-in-thread", "zelvo::crash_probe::throw_from_deep_inside", "libstdc++.so.6", kSecret },
        { "terminate", "zelvo::crash_probe::terminate_directly", "libstdc++.so.6", "without an active exception" },
        { "fatal", "zelvo::crash_probe::fail_fatally", "zelvo::crash_probe::fail_fatally", kSecret },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        HttpServer server;
        TempDir dir;
        const auto dsn = loopback_dsn(server);
        // Every mode takes the DSN and the path of the pending record as its first two arguments
        // after the mode.
        const auto run = run_probe(dir, { c.mode, dsn, (dir / "pending").string() });
        // A panic of any of these kinds must end the process with exit code 101.
        EXPECT_EQ(run.exit_code, 101) << run.stderr_text;
        EXPECT_NE(run.stderr_text.find(c.stderr_part), std::string::npos) << run.stderr_text;
        if (std::string_view(c.mode).starts_with("throw")) {
            EXPECT_NE(run.stderr_text.find("std::runtime_error"), std::string::npos) << run.stderr_text;
        }
        // The final log line shows that the probe's log reached disk before the process ended.
        EXPECT_TRUE(test::read_test_file(dir / "logs" / "Zelvo.log").ends_with("[INFO] the probe's last words\n"));
        // The child waited for the envelope before it ended, so everything it sent has arrived.
        const auto requests = server.requests();
        // Exactly one request: the panic is sent once, not once per handler.
        ASSERT_EQ(requests.size(), 1u);
        expect_panic_event(requests[0], dsn, c.frame, c.newest);
    }
}

// A fatal signal sends nothing from the crashing run. It leaves a record that the next start, run
// in resume mode, sends ahead of the marker event.
TEST(CrashReporting, FatalSignalIsSentByTheNextStart)
{
    struct Case {
        const char* mode;
        int signal_number;
        const char* frame;
        const char* newest; // the interrupted instruction, not the signal handler
    };
    const Case cases[] = {
        { "segv", SIGSEGV, "zelvo::crash_probe::write_to_unmapped_memory",
            "zelvo::crash_probe::write_to_unmapped_memory" },
        { "abort", SIGABRT, "zelvo::crash_probe::abort_directly", "libc.so.6" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        HttpServer server;
        TempDir dir;
        const auto dsn = loopback_dsn(server);
        const auto record = dir / "pending";

        const auto crashed = run_probe(dir, { c.mode, dsn, record.string() });
        // No exit code means the process was ended by the signal rather than exiting.
        EXPECT_EQ(crashed.exit_code, std::nullopt);
        EXPECT_EQ(crashed.signal_number, c.signal_number);
        EXPECT_TRUE(server.requests().empty()) << "a signal handler must not send";
        EXPECT_TRUE(test::read_test_file(dir / "logs" / "Zelvo.log").ends_with("[INFO] the probe's last words\n"));
        EXPECT_TRUE(test::read_test_file(record).starts_with("zelvo-crash-record 1\n"));
        // Masking with perms::all compares only the permission bits. The record must be readable
        // and writable by its owner only.
        EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        const auto resumed = run_probe(dir, { "resume", dsn, record.string() });
        EXPECT_EQ(resumed.exit_code, 0) << resumed.stderr_text;
        EXPECT_EQ(resumed.stderr_text, "");
        const auto requests = server.requests();
        // The recorded crash is sent before the marker, in that order.
        ASSERT_EQ(requests.size(), 2u);
        expect_panic_event(requests[0], dsn, c.frame, c.newest);
        EXPECT_EQ(expect_envelope(requests[1], dsn).value("message", ""), kMarkerMessage);
        // The record reads back empty after it has been sent, so a later start has nothing to
        // resend.
        EXPECT_EQ(test::read_test_file(record), "") << "the record must be sent only once";
    }
}

// A FIFO at the record's place, with or without a reader, is neither read nor armed: the start goes on and
// reporting works, without a fatal-signal record for this run.
TEST(CrashReporting, APendingRecordThatIsAFifoDoesNotHoldTheStart)
{
    // Both cases matter. With no reader, a blocking open for writing would wait forever; with a
    // reader present, the open would succeed. The start must avoid the FIFO either way.
    for (bool with_reader : { false, true }) {
        SCOPED_TRACE(with_reader ? "with a reader" : "without a reader");
        HttpServer server;
        TempDir dir;
        const auto dsn = loopback_dsn(server);
        const auto record = dir / "pending";
        ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
        // Opening for reading with O_NONBLOCK returns at once even though no writer exists.
        // O_CLOEXEC keeps this descriptor out of the child.
        const int reader = with_reader ? ::open(record.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;

        const auto resumed = run_probe(dir, { "resume", dsn, record.string() });
        if (reader >= 0)
            ::close(reader);
        EXPECT_EQ(resumed.exit_code, 0) << resumed.stderr_text;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(expect_envelope(requests[0], dsn).value("message", ""), kMarkerMessage);
        struct stat status { };
        // lstat checks the path itself, so it must still be the FIFO and must not have been
        // replaced by a regular file.
        ASSERT_EQ(::lstat(record.c_str(), &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
    }
}

TEST(CrashReporting, OnlyListedMessagesLeaveTheMachine)
{
    HttpServer server;
    TempDir dir;
    const auto dsn = loopback_dsn(server);
    struct Pair {
        const char* category;
        const char* message;
        const char* component; // nullptr: must not be sent
    };
    // The category and the message must match exactly as a pair. A change of case, a trailing
    // blank or the right message under another category is rejected. An accepted pair's component
    // is "native_" plus the category's part after "zelvo.", for example zelvo.config giving
    // native_config.
    const Pair pairs[] = {
        { "zelvo.config", "Settings load failed", "native_config" },
        { "zelvo.connectors", "mcp result serialization failed", nullptr },
        { "zelvo.Connectors", "MCP result serialization failed", nullptr },
        { "zelvo.connectors", "MCP result serialization failed", "native_connectors" },
        { "zelvo.config", "Approval gate missing", nullptr },
        { "zelvo.approvals", "Approval gate missing", "native_approvals" },
        { "zelvo.credentials", "Credential decoding failed ", nullptr },
        { "zelvo.credentials", "Credential serialization failed", "native_credentials" },
        { "zelvo.config", "Luminance configuration save failed", "native_config" },
        { "zelvo.other", "Settings load failed", nullptr },
        { "", "", nullptr },
    };
    // After the mode, the DSN and the record path, categories and messages alternate, one pair per
    // listed entry.
    std::vector<std::string> arguments { "messages", dsn, (dir / "pending").string() };
    std::vector<const Pair*> expected;
    for (const auto& pair : pairs) {
        arguments.emplace_back(pair.category);
        arguments.emplace_back(pair.message);
        if (pair.component)
            expected.push_back(&pair);
    }
    // The run ends with the marker event, so it is expected after all accepted pairs.
    const Pair marker { kMarkerCategory, kMarkerMessage, "native_approvals" };
    expected.push_back(&marker);

    const auto run = run_probe(dir, arguments);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, "");
    const auto requests = server.requests();
    // Requests must arrive in the order the pairs were passed.
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::string(expected[i]->category) + " / " + expected[i]->message);
        const json event = expect_envelope(requests[i], dsn);
        EXPECT_EQ(event.value("logger", ""), expected[i]->category);
        EXPECT_EQ(event.value("message", ""), expected[i]->message);
        EXPECT_EQ(event.value("level", ""), "error");
        EXPECT_EQ(event.value("platform", ""), "other");
        EXPECT_EQ(event["tags"],
            json({ { "component", expected[i]->component }, { "os", "linux" }, { "arch", build::kArch } }));
        // Sorted key names are compared whole, so a message event may carry exactly these fields
        // and nothing more.
        std::vector<std::string> keys;
        for (const auto& [key, value] : event.items())
            keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys,
            (std::vector<std::string> { "environment", "event_id", "level", "logger", "message", "platform", "release",
                "sdk", "tags", "timestamp" }));
    }
}

TEST(CrashReporting, TestModeInstallsNothingSendsNothingWritesNothing)
{
    HttpServer server;
    TempDir dir;
    const auto dsn = loopback_dsn(server);
    // ZELVO_E2E_TESTING is set for this run. Installing must then do nothing: exit 0, no output,
    // no request and no record file.
    const auto run = run_probe(
        dir, { "test-mode", dsn, (dir / "pending").string(), "zelvo.config", "Settings load failed" }, true);
    EXPECT_EQ(run.exit_code, 0) << "install must refuse in test mode";
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "pending"));

    // Test mode is read at every call: with a client installed, messages sent while it holds are dropped.
    const auto switched
        = run_probe(dir, { "test-mode-send", dsn, (dir / "pending").string(), "zelvo.config", "Settings load failed" });
    EXPECT_EQ(switched.exit_code, 0) << switched.stderr_text;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(expect_envelope(requests[0], dsn).value("message", ""), kMarkerMessage);
}

TEST(CrashReporting, ProductSetUpRefusesUnusableSettings)
{
    const std::string invalid = "[Zelvo reporting] invalid Sentry DSN key; reporting disabled\n";
    struct Case {
        const char* name;
        std::string key;
        std::string origin;
        bool installed;
        std::string stderr_text;
    };
    // Keys that are empty or blank are refused without a word. A key with a character outside
    // letters and digits, or an origin with no host, prints the invalid-key line. A refusal ends
    // the probe with exit code 5. Blanks around a usable key are trimmed before it is checked.
    const Case cases[] = {
        { "empty key", "", "https://zelvo.korvan.com", false, "" },
        { "white space only", " \t \n", "https://zelvo.korvan.com", false, "" },
        { "a dash in the key", "0123456789abcdef-123456789abcdef", "https://zelvo.korvan.com", false, invalid },
        { "a blank inside the key", "0123456789abcdef 0123456789abcde", "https://zelvo.korvan.com", false, invalid },
        { "non-ASCII letter", "0123456789abcdef0123456789abcdé", "https://zelvo.korvan.com", false, invalid },
        { "origin without a host", kKey, "not a url", false, invalid },
        // Installed against a loopback address where nothing listens; nothing is sent in this run.
        { "usable, white space trimmed", std::string(" ") + kKey + "\n", "https://127.0.0.1", true, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // init takes the key and origin in place of messages. The DSN argument is not used in this
        // mode.
        const auto run = run_probe(dir, { "init", "unused", (dir / "pending").string(), c.key, c.origin });
        EXPECT_EQ(run.exit_code, c.installed ? 0 : 5);
        EXPECT_EQ(run.stderr_text, c.stderr_text);
    }
}

} // namespace
} // namespace zelvo::crash
