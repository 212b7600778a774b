// Whole-program tests of zelvo-headless: the real start-up, set-up routine, permission check and dispatcher,
// driven through its JSON lines like a page would, with data folders in a temporary directory.

#include "core/build_info.h"
#include "core/json.h"
#include "core/usable_cpus.h"
#include "support/bus/private_bus.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelvo {
namespace {

using core::Json;

using test::Home;
using test::Program;

std::vector<std::string> managed(const std::vector<Json>& lines)
{
    std::vector<std::string> names;
    for (const auto& line : lines)
        if (line.contains("managed"))
            names.push_back(line["managed"].get<std::string>());
    return names;
}

TEST(Headless, NormalStartRegistersTheStateInOrderAndAnswersCommands)
{
    Home home;
    Program program(home);
    auto lines = program.start_up();
    EXPECT_EQ(managed(lines),
        (std::vector<std::string> { "UpdateState", "Downloads", "PendingHandoff", "LoginPage", "PendingSettingsTab",
            "WebThemeState", "PendingQuickAsk", "QuickAskWebApp", "ActiveAccount", "DesktopFeatureFlags", "SkillCache",
            "ScheduleCoordinatorHandle", "ToolRegistry", "ConnectorSet", "SecureStorageStatus", "MainViewHooks" }));
    // The main web view opens on the local sign-in page and stays hidden until the pages show it.
    bool login_page = false;
    for (const auto& line : lines)
        if (line.contains("webview") && line.value("created", Json()) == "zelvo://localhost/login.html")
            login_page = true;
    EXPECT_TRUE(login_page);

    EXPECT_EQ(program.call({ { "cmd", "get_web_theme" } }), (Json { { "id", 1 }, { "ok", nullptr } }));
    EXPECT_EQ(program.call({ { "cmd", "is_account_signed_in" } })["ok"], false);
    auto reported = program.call({ { "cmd", "report_web_theme" }, { "args", { { "theme", "dark" } } } });
    EXPECT_EQ(reported["ok"], nullptr);
    bool event_seen = false;
    for (const auto& line : program.other_lines)
        if (line.value("event", "") == "web-theme:changed" && line["payload"] == "dark")
            event_seen = true;
    EXPECT_TRUE(event_seen);
    EXPECT_EQ(program.call({ { "cmd", "get_web_theme" } })["ok"], "dark");

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
}

TEST(Headless, TestModeActsAsTheTestAccountOnTheStandInPage)
{
    Home home;
    Program program(home, /*test_mode=*/true);
    auto lines = program.start_up();
    bool stub = false;
    for (const auto& line : lines)
        if (line.value("created", Json()) == "zelvo://localhost/e2e_testing_stub.html")
            stub = true;
    EXPECT_TRUE(stub);
    EXPECT_EQ(program.call({ { "cmd", "is_account_signed_in" } })["ok"], true);
    // Reports of the pages are ignored in test mode, but an invalid id still fails.
    EXPECT_EQ(program.call({ { "cmd", "clear_active_account" } })["ok"], nullptr);
    EXPECT_EQ(program.call({ { "cmd", "is_account_signed_in" } })["ok"], true);
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

TEST(Headless, ThePermissionCheckAndArgumentsDecideBeforeTheCommandRuns)
{
    Home home;
    Program program(home);
    program.start_up();
    const std::string app_origin = "https://zelvo.korvan.com";
    struct Case {
        const char* name;
        Json message;
        std::string expect_error; // empty: the call reaches the command and succeeds
    };
    const std::string refused = "command reset_local_configuration is not allowed for this page";
    const Case cases[] = {
        { "web app in the main window", { { "cmd", "get_web_theme" }, { "url", app_origin + "/u/0/chat" } }, "" },
        { "web app in the search window",
            { { "cmd", "get_web_theme" }, { "webview", "search" }, { "url", app_origin + "/" } },
            "command get_web_theme is not allowed for this page" },
        { "look-alike origin", { { "cmd", "get_web_theme" }, { "url", "https://zelvo.korvan.com.evil.test/" } },
            "command get_web_theme is not allowed for this page" },
        { "another origin", { { "cmd", "get_web_theme" }, { "url", "https://example.org/" } },
            "command get_web_theme is not allowed for this page" },
        { "reset from the main web view", { { "cmd", "reset_local_configuration" } }, refused },
        { "reset from the web app", { { "cmd", "reset_local_configuration" }, { "url", app_origin + "/" } }, refused },
        { "unknown command", { { "cmd", "Invoke_tool" } }, "unknown command: Invoke_tool" },
        { "argument of the wrong type",
            { { "cmd", "set_connector_enabled" }, { "args", { { "connectorId", "x" }, { "enabled", "true" } } } },
            "command set_connector_enabled: invalid argument enabled: expected a boolean, got string" },
        { "inject_search from the main window", { { "cmd", "inject_search" }, { "args", { { "query", "hello" } } } },
            "Quick ask is only available from the quick-ask window" },
    };
    for (const auto& c : cases) {
        auto reply = program.call(c.message);
        if (c.expect_error.empty())
            EXPECT_TRUE(reply.contains("ok")) << c.name << ": " << reply.dump();
        else
            EXPECT_EQ(reply.value("error", ""), c.expect_error) << c.name << ": " << reply.dump();
    }
    // The settings overlay reaches the reset command itself, which then wants a signed-in account.
    auto from_overlay = program.call(
        { { "cmd", "reset_local_configuration" }, { "webview", "settings-overlay" }, { "window", "zelvo-window" } });
    EXPECT_EQ(from_overlay.value("error", ""), "Sign in to reset account configuration") << from_overlay.dump();
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// A frame embedded in a page ("main_frame": false) may not call the tool, schedule and window commands, even from
// the hosted web app's own origin; the refusal comes before the arguments are read. The top frame reaches the
// command: here "register_schedule_execution_context" goes through to the coordinator, which refuses it until
// scheduled tasks are built.
TEST(Headless, ASubFrameCannotCallTheTopFrameCommands)
{
    Home home;
    Program program(home);
    program.start_up();
    const std::string app_url = "https://zelvo.korvan.com/u/0/chat";
    const Json run_args
        = { { "runId", "run-1" }, { "connectorIds", { "echo" } }, { "autoApprove", false }, { "userId", "u1" } };
    struct Case {
        const char* name;
        Json message;
        std::string expect_error; // empty: the call succeeds
    };
    const std::string refused
        = "command register_schedule_execution_context is only available to the top frame of a page";
    const Case cases[] = {
        { .name = "web app sub-frame",
            .message = { { "cmd", "register_schedule_execution_context" }, { "url", app_url }, { "main_frame", false },
                { "args", run_args } },
            .expect_error = refused },
        { .name = "web app sub-frame, arguments missing",
            .message
            = { { "cmd", "register_schedule_execution_context" }, { "url", app_url }, { "main_frame", false } },
            .expect_error = refused },
        { .name = "web app sub-frame, a tool call",
            .message = { { "cmd", "invoke_tool" }, { "url", app_url }, { "main_frame", false } },
            .expect_error = "command invoke_tool is only available to the top frame of a page" },
        { .name = "web app top frame, arguments missing",
            .message = { { "cmd", "register_schedule_execution_context" }, { "url", app_url }, { "main_frame", true } },
            .expect_error = "command register_schedule_execution_context: missing required argument runId" },
        { .name = "web app top frame",
            .message = { { "cmd", "register_schedule_execution_context" }, { "url", app_url }, { "args", run_args } },
            .expect_error = "schedule connection expired; reconnect" },
        { .name = "a command any frame may call",
            .message = { { "cmd", "get_web_theme" }, { "url", app_url }, { "main_frame", false } },
            .expect_error = "" },
    };
    for (const auto& c : cases) {
        auto reply = program.call(c.message);
        if (c.expect_error.empty())
            EXPECT_TRUE(reply.contains("ok")) << c.name << ": " << reply.dump();
        else
            EXPECT_EQ(reply.value("error", ""), c.expect_error) << c.name << ": " << reply.dump();
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
}

// A frame below a view's top frame whose URL is a local page's is no local page: its calls are refused as an
// unknown page's are, before any command runs, in every view; the same page as a view's top document is served.
TEST(Headless, AFrameAtALocalPagesAddressIsAnUnknownCaller)
{
    Home home;
    Program program(home);
    program.start_up();
    struct Case {
        const char* name;
        Json caller;
        const char* command;
        bool allowed;
    };
    const Json settings_frame = { { "url", "zelvo://localhost/settings.html" }, { "main_frame", false } };
    const Json overlay = { { "webview", "settings-overlay" }, { "window", "zelvo-window" },
        { "url", "zelvo://localhost/settings.html" } };
    Json overlay_frame = overlay;
    overlay_frame["main_frame"] = false;
    const Case cases[] = {
        { "the settings page in a frame of the main view", settings_frame, "get_app_settings", false },
        { "a command any frame may call", settings_frame, "get_web_theme", false },
        { "the settings page in a frame of the overlay", overlay_frame, "get_app_settings", false },
        { "quick ask's page in a frame",
            { { "webview", "search" }, { "url", "zelvo://localhost/search.html" }, { "main_frame", false } },
            "get_app_settings", false },
        { "the settings overlay's top frame", overlay, "get_app_settings", true },
        { "the main view's top frame on a local page", { { "url", "zelvo://localhost/index.html" } },
            "get_app_settings", true },
    };
    for (const auto& c : cases) {
        Json message = c.caller;
        message["cmd"] = c.command;
        auto reply = program.call(std::move(message));
        if (c.allowed)
            EXPECT_TRUE(reply.contains("ok")) << c.name << ": " << reply.dump();
        else
            EXPECT_EQ(reply.value("error", ""), "command " + std::string(c.command) + " is not allowed for this page")
                << c.name << ": " << reply.dump();
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
}

// The page interface's listen, unlisten and emit are the shell's core commands: the product's start-up provides
// them to every page the capabilities cover, and no other.
TEST(Headless, PagesListenToAndEmitEventsThroughTheCoreCommands)
{
    Home home;
    Program program(home);
    program.start_up();
    const Json local_page = { { "url", "zelvo://localhost/login.html" } };
    const Json settings_page = { { "webview", "settings-overlay" }, { "window", "zelvo-window" },
        { "url", "zelvo://localhost/settings.html" } };
    const Json web_app = { { "url", "https://zelvo.korvan.com/u/0/chat" } };
    const Json other_origin = { { "url", "https://example.org/" } };
    struct Case {
        const char* name;
        Json caller;
        bool allowed;
    };
    const Case cases[] = {
        { "a local page", local_page, true },
        { "the settings page", settings_page, true },
        { "the hosted web app", web_app, true },
        { "a page of another origin", other_origin, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = [&](const char* cmd, Json args) {
            Json message = c.caller;
            message["cmd"] = cmd;
            message["args"] = std::move(args);
            return program.call(std::move(message));
        };
        program.other_lines.clear();
        auto listened = call("core.event.listen", { { "event", "web-theme:changed" } });
        auto emitted = call("core.event.emit", { { "event", "page:hello" }, { "payload", { { "from", c.name } } } });
        auto unlistened = call("core.event.unlisten", { { "event", "web-theme:changed" } });
        if (!c.allowed) {
            EXPECT_EQ(listened.value("error", ""), "command core.event.listen is not allowed for this page");
            EXPECT_EQ(emitted.value("error", ""), "command core.event.emit is not allowed for this page");
            EXPECT_EQ(unlistened.value("error", ""), "command core.event.unlisten is not allowed for this page");
            for (const auto& line : program.other_lines)
                EXPECT_FALSE(line.contains("event")) << line.dump();
            continue;
        }
        EXPECT_EQ(listened, (Json { { "id", listened["id"] }, { "ok", nullptr } }));
        EXPECT_EQ(emitted, (Json { { "id", emitted["id"] }, { "ok", nullptr } }));
        EXPECT_EQ(unlistened, (Json { { "id", unlistened["id"] }, { "ok", nullptr } }));
        // Emitted to the pages: the main web view (the only one at start) gets it once.
        std::vector<Json> events;
        for (const auto& line : program.other_lines)
            if (line.value("event", "") == "page:hello")
                events.push_back(line);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["payload"], (Json { { "from", c.name } }));
        EXPECT_EQ(events[0]["webview"], "zelvo-window");
    }

    // Names outside the event alphabet are refused.
    auto bad_name = program.call({ { "cmd", "core.event.listen" }, { "args", { { "event", "no spaces" } } } });
    EXPECT_NE(bad_name.value("error", "").find("invalid event name"), std::string::npos) << bad_name.dump();

    // The core queries are open to the pages; ending the program and changing windows are not, for any page.
    EXPECT_EQ(program.call({ { "cmd", "core.app.name" } })["ok"], "Zelvo");
    for (const char* cmd : { "core.app.exit", "core.app.restart", "core.app.hide", "core.window.close",
             "core.window.hide", "core.window.set_size" }) {
        for (const auto& caller : { local_page, settings_page, web_app }) {
            Json message = caller;
            message["cmd"] = cmd;
            auto reply = program.call(std::move(message));
            EXPECT_EQ(reply.value("error", ""), std::string("unknown command: ") + cmd) << reply.dump();
        }
    }

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

TEST(Headless, ASecondLaunchHandsItsDeepLinkToTheRunningInstance)
{
    Home home;
    Program first(home);
    first.start_up();
    Program second(home, false, { "korvan-zelvo://login?state=abc" });
    EXPECT_EQ(second.child.wait(), 0) << second.child.stderr_text();
    auto line = first.child.read_until("deep-link://new-url");
    ASSERT_TRUE(line) << first.child.stderr_text();
    auto event = Json::parse(*line);
    EXPECT_EQ(event["payload"], Json::array({ "korvan-zelvo://login?state=abc" }));
    EXPECT_EQ(event["webview"], "zelvo-window");
    // The main window is brought to the front.
    EXPECT_TRUE(first.child.read_until(R"("window":"zelvo-window","focused":true)"));
    first.child.close_input();
    EXPECT_EQ(first.child.wait(), 0);
}

// A same-user client that sends a byte now and then, and never finishes its message, on the single-instance socket.
class TricklingClient {
public:
    explicit TricklingClient(const Home& home)
    {
        auto path = home.dir.path() / "run" / build::kAppIdentifier / "instance.sock";
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            do
                (void)::send(m_fd, "{", 1, MSG_NOSIGNAL);
            while (!m_stopped.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_stop; }));
        });
    }
    ~TricklingClient()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_stopped.notify_one();
        m_thread.join();
        ::close(m_fd);
    }

private:
    int m_fd { -1 };
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop { false };
    std::thread m_thread;
};

TEST(Headless, AClientThatNeverFinishesItsMessageDoesNotHoldASecondLaunch)
{
    Home home;
    Program first(home);
    first.start_up();
    TricklingClient slow(home);
    Program second(home, false, { "korvan-zelvo://login?state=late" });
    EXPECT_EQ(second.child.wait(), 0) << second.child.stderr_text();
    auto line = first.child.read_until("deep-link://new-url");
    ASSERT_TRUE(line) << first.child.stderr_text();
    EXPECT_EQ(Json::parse(*line)["payload"], Json::array({ "korvan-zelvo://login?state=late" }));
    first.child.close_input();
    EXPECT_EQ(first.child.wait(), 0);
}

// More slow same-user clients than the listener holds at once: a real second launch still hands over its link.
TEST(Headless, ASecondLaunchIsServedWhileSlowClientsFillTheListener)
{
    Home home;
    Program first(home);
    first.start_up();
    std::vector<std::unique_ptr<TricklingClient>> crowd;
    for (int i = 0; i < 40; ++i)
        crowd.push_back(std::make_unique<TricklingClient>(home));
    Program second(home, false, { "korvan-zelvo://login?state=crowded" });
    EXPECT_EQ(second.child.wait(), 0) << second.child.stderr_text();
    auto line = first.child.read_until("deep-link://new-url");
    ASSERT_TRUE(line) << first.child.stderr_text();
    EXPECT_EQ(Json::parse(*line)["payload"], Json::array({ "korvan-zelvo://login?state=crowded" }));
    crowd.clear();
    first.child.close_input();
    EXPECT_EQ(first.child.wait(), 0);
}

TEST(Headless, ACommandLineTooLongToHandOverStillShowsTheRunningInstance)
{
    Home home;
    Program first(home);
    first.start_up();
    // More than the 1 MiB a hand-over may hold (one argument may not pass 128 KiB, so several).
    std::vector<std::string> args(10, std::string(120'000, 'a'));
    Program second(home, false, args);
    EXPECT_EQ(second.child.wait(), 0) << second.child.stderr_text();
    EXPECT_NE(second.child.stderr_text().find("is longer than the running instance takes"), std::string::npos)
        << second.child.stderr_text();
    std::vector<std::string> seen;
    EXPECT_TRUE(first.child.read_until(R"("window":"zelvo-window","focused":true)", &seen))
        << first.child.stderr_text();
    for (const auto& text : seen)
        EXPECT_EQ(text.find("deep-link://new-url"), std::string::npos) << text;
    first.child.close_input();
    EXPECT_EQ(first.child.wait(), 0);
}

TEST(Headless, AFailedResetShowsItsDialogAndCreatesNothingElse)
{
    Home home;
    std::filesystem::create_directories(home.config());
    test::write_test_file(home.config() / "reset-pending", "not an account\n");
    Program program(home, false, {}, { { "ZELVO_HEADLESS_DIALOG_ANSWERS", "yes" } });
    std::vector<std::string> seen;
    auto dialog = program.child.read_until("\"dialog\"", &seen);
    ASSERT_TRUE(dialog) << program.child.stderr_text();
    auto shown = Json::parse(*dialog)["dialog"];
    EXPECT_EQ(shown["title"], "Reset failed");
    EXPECT_EQ(shown["buttons"], Json::array({ "Retry later", "Cancel reset" }));
    std::vector<Json> lines;
    for (auto& text : seen)
        lines.push_back(Json::parse(text));
    EXPECT_EQ(managed(lines), (std::vector<std::string> { "UpdateState", "Downloads" }));
    // "Retry later" ends the program with exit code 1 and keeps the marker for the next start.
    EXPECT_EQ(program.child.wait(), 1);
    EXPECT_TRUE(std::filesystem::exists(home.config() / "reset-pending"));
    for (auto& text : seen)
        EXPECT_EQ(text.find("\"window\""), std::string::npos) << text;
}

// What can stand where the program expects one of its small files. Each make() puts it at `path`.
struct OddFile {
    const char* name;
    std::function<void(const std::filesystem::path& path)> make;
    std::string error; // the system's part of the owner's read-failure text
};

std::vector<OddFile> odd_files()
{
    return {
        { "a huge sparse file",
            [](const std::filesystem::path& path) {
                test::write_test_file(path, "");
                std::filesystem::resize_file(path, std::uintmax_t(64) << 30);
            },
            "file too large" },
        { "a FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
            "not a regular file" },
        { "a link to an endless device",
            [](const std::filesystem::path& path) { std::filesystem::create_symlink("/dev/zero", path); },
            "not a regular file" },
    };
}

TEST(Headless, SettingsFilesThatCannotBeReadAreErrorsNotAHangOrACrash)
{
    auto cases = odd_files();
    cases.push_back({ "bytes that are not UTF-8",
        [](const std::filesystem::path& path) {
            test::write_test_file(path, "{\"search_shortcut\": \"Ctrl+\xff\", \"launch_at_startup\": false}");
        },
        "stream did not contain valid UTF-8" });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        std::filesystem::create_directories(home.config());
        c.make(home.config() / "settings.json");
        Program program(home);
        program.start_up();
        ASSERT_FALSE(HasFailure()) << "the program did not start";
        // Set-up took the defaults (the hot key is registered) and said why.
        EXPECT_NE(program.child.stderr_text().find(
                      "could not load settings, using defaults: Failed to read settings: " + c.error),
            std::string::npos)
            << program.child.stderr_text();
        auto reply = program.call({ { "cmd", "get_app_settings" } });
        EXPECT_EQ(reply.value("error", ""), "Failed to read settings: " + c.error) << reply.dump();
        program.child.close_input();
        EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    }

    // The account's file: the test account is active in test mode.
    for (const auto& c : odd_files()) {
        SCOPED_TRACE(std::string("account settings: ") + c.name);
        Home home;
        auto account_dir = home.config() / "accounts" / "e2e-test-account";
        std::filesystem::create_directories(account_dir);
        c.make(account_dir / "settings.json");
        Program program(home, /*test_mode=*/true);
        program.start_up();
        ASSERT_FALSE(HasFailure()) << "the program did not start";
        auto reply = program.call({ { "cmd", "get_app_settings" } });
        EXPECT_EQ(reply.value("error", ""), "Failed to read settings: " + c.error) << reply.dump();
        program.child.close_input();
        EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    }
}

TEST(Headless, AResetMarkerThatCannotBeReadIsAFailedReset)
{
    for (const auto& c : odd_files()) {
        SCOPED_TRACE(c.name);
        Home home;
        std::filesystem::create_directories(home.config());
        c.make(home.config() / "reset-pending");
        Program program(home, false, {}, { { "ZELVO_HEADLESS_DIALOG_ANSWERS", "yes" } });
        auto dialog = program.child.read_until("\"dialog\"");
        ASSERT_TRUE(dialog) << program.child.stderr_text();
        auto shown = Json::parse(*dialog)["dialog"];
        EXPECT_EQ(shown["title"], "Reset failed");
        EXPECT_TRUE(shown["message"].get<std::string>().starts_with(
            "Could not reset local configuration: Could not read reset request: " + c.error + "\n\n"))
            << shown.dump();
        program.child.close_input();
        EXPECT_EQ(program.child.wait(), 1) << program.child.stderr_text();
    }
}

TEST(Headless, ALogFileThatIsAFifoDoesNotHoldTheStart)
{
    Home home;
    auto logs = home.dir.path() / "data" / "com.korvan.zelvo" / "logs";
    std::filesystem::create_directories(logs);
    ASSERT_EQ(::mkfifo((logs / "Zelvo.log").c_str(), 0600), 0);
    Program program(home);
    program.start_up();
    ASSERT_FALSE(HasFailure()) << "the program did not start";
    EXPECT_EQ(program.call({ { "cmd", "get_web_theme" } })["ok"], nullptr);
    EXPECT_NE(program.child.stderr_text().find("the log file could not be opened"), std::string::npos)
        << program.child.stderr_text();
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// A save beyond the file-size limit fails with the system's text and leaves no temporary file; the process is
// not killed by SIGXFSZ.
TEST(Headless, ASaveBeyondTheFileSizeLimitFailsCleanly)
{
    Home home;
    std::filesystem::create_directories(home.config());
    // The device file below is larger than this limit. So are the logs (on standard error, a file here, and in the
    // log file): their writes fail too and are dropped.
    Program program(home, false, { "--fsize=64", ZELVO_HEADLESS_BIN }, {}, "/usr/bin/prlimit");
    program.start_up();
    ASSERT_FALSE(HasFailure()) << "the program did not start";
    Json settings = {
        { "search_shortcut", "Ctrl+Shift+K" },
        { "search_shortcut_enabled", true },
        { "launch_at_startup", false },
        { "settings_hotkey_enabled", true },
    };
    auto saved = program.call({ { "cmd", "save_app_settings" }, { "args", { { "settings", settings } } } });
    EXPECT_EQ(saved.value("error", ""), "Failed to write settings: File too large") << saved.dump();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(home.config()))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    // Still running.
    EXPECT_EQ(program.call({ { "cmd", "get_app_settings" } })["ok"]["search_shortcut"], "Ctrl+L");
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
}

// The temporary files that writes killed half way left beside the account's files and in the secret store are
// gone once the program has started; every other file stays, names much like them included.
TEST(Headless, StartUpRemovesTheTemporaryFilesOfInterruptedWrites)
{
    Home home;
    const auto config = home.config();
    const auto account = config / "accounts" / "e2e-test-account";
    const auto secrets = home.dir / "data" / "com.korvan.zelvo" / "secrets" / "e2e-test-account";
    const std::vector<std::filesystem::path> left_by_kills {
        config / ".settings.json.Ab12Cd.tmp",
        account / ".connector_state.json.k1lL3d.tmp",
        account / "mcp_tools" / ".srv.json.Zz99Yy.tmp",
        account / ".schedules-0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.tmp",
        secrets / ".token.Qw12Er.tmp",
    };
    const std::vector<std::filesystem::path> others {
        config / "notes.tmp",
        account / ".settings.json.Ab1.tmp",
        account / ".schedules-not-a-uuid.tmp",
        secrets / "token",
    };
    for (const auto& path : left_by_kills)
        test::write_test_file(path, "half");
    for (const auto& path : others)
        test::write_test_file(path, "kept");

    Program program(home, /*test_mode=*/true);
    program.start_up();
    ASSERT_FALSE(HasFailure()) << "the program did not start";
    for (const auto& path : left_by_kills)
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const auto& path : others)
        EXPECT_EQ(test::read_test_file(path), "kept") << path;
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
}

// Lines that are no call get one error line each, naming the call when its id can be read safely, and the calls
// after them are answered as usual.
TEST(Headless, InputLinesThatAreNoCallGetAnErrorLineEach)
{
    Home home;
    Program program(home);
    program.start_up();
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::string too_long = "invalid command message: the line is longer than 8388608 bytes";
    struct Case {
        const char* name;
        std::string line;
        Json expected; // the whole error line
    };
    const Case cases[] = {
        { "an id nested far too deep", R"({"id": )" + nested(100'000) + R"(, "cmd": "get_web_theme"})",
            { { "error", "invalid command message: nesting deeper than 512 levels at line 1, column 519" } } },
        { "arguments nested too deep, after a plain id",
            R"({"id": 21, "cmd": "get_web_theme", "args": )" + nested(600) + "}",
            { { "id", 21 },
                { "error", "invalid command message: nesting deeper than 512 levels at line 1, column 555" } } },
        { "an id given twice", R"({"id": 22, "id": 23, "cmd": "get_web_theme"})",
            { { "error", "invalid command message: duplicate key \"id\" at line 1, column 12" } } },
        { "an object as the id", R"({"id": {"n": 24}, "cmd": "get_web_theme"})",
            { { "error", "invalid command message: \"id\" must be a number, a string, true, false or null" } } },
        { "a line longer than the bound",
            R"({"id": "long", "cmd": "get_web_theme", "args": {"pad": ")" + std::string(9 << 20, 'a') + R"("}})",
            { { "id", "long" }, { "error", too_long } } },
        { "a line of brackets longer than the bound", std::string(30 << 20, '['), { { "error", too_long } } },
        { "a NUL byte", std::string(R"({"id": 25, "cmd": "get_web_theme", "args": {"a": "x)") + '\0' + R"("}})",
            { { "id", 25 }, { "error", "invalid command message: the line holds a NUL byte" } } },
        { "a number as the caller's URL", R"({"id": 26, "cmd": "get_web_theme", "url": 5})",
            { { "id", 26 }, { "error", "invalid command message: \"url\" must be a string" } } },
        { "an array as the caller's web view", R"({"id": 27, "cmd": "get_web_theme", "webview": ["search"]})",
            { { "id", 27 }, { "error", "invalid command message: \"webview\" must be a string" } } },
        { "not an object", "[1, 2]", { { "error", "invalid command message: not an object" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        program.child.write_line(c.line);
        // The call right behind it is answered: nothing of the bad line leaks into it.
        auto after = program.call({ { "cmd", "get_web_theme" } });
        EXPECT_EQ(after.value("ok", Json("missing")), nullptr) << after.dump();
        std::vector<Json> errors;
        for (const auto& line : program.other_lines)
            if (line.contains("error"))
                errors.push_back(line);
        program.other_lines.clear();
        ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "none" : errors.back().dump());
        EXPECT_EQ(errors[0], c.expected);
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
}

// "Retry later" ends the program with exit code 1, also when the input has already ended.
TEST(Headless, RetryLaterAfterAFailedResetEndsWithCodeOneWhateverTheInput)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Home home;
        std::filesystem::create_directories(home.config());
        test::write_test_file(home.config() / "reset-pending", "not an account\n");
        Program program(home, false, {}, { { "ZELVO_HEADLESS_DIALOG_ANSWERS", "yes" } });
        program.child.close_input();
        EXPECT_EQ(program.child.wait(), 1) << program.child.stderr_text();
        EXPECT_TRUE(std::filesystem::exists(home.config() / "reset-pending"));
    }
}

// A page's record stays one record of its own: its target cannot close its brackets, and line separators are
// escaped like the other control characters.
TEST(Headless, APageCannotForgeATargetLevelOrLineInTheLogFile)
{
    Home home;
    Program program(home);
    program.start_up();
    auto written = program.call({ { "cmd", "log.write" },
        { "args",
            { { "level", "info" }, { "target", "x][ERROR] forged [y" },
                { "message", "one\u2028[2026-01-01][00:00:00][zelvo_lib::app][ERROR] two\u2029three" } } } });
    EXPECT_EQ(written["ok"], nullptr) << written.dump();
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);

    auto log = test::read_test_file(home.dir.path() / "data" / "com.korvan.zelvo" / "logs" / "Zelvo.log");
    const std::string expected = "[webview:x\\x5d\\x5bERROR\\x5d forged \\x5by][INFO] one\\xe2\\x80\\xa8"
                                 "[2026-01-01][00:00:00][zelvo_lib::app][ERROR] two\\xe2\\x80\\xa9three\n";
    auto at = log.find(expected);
    ASSERT_NE(at, std::string::npos) << log;
    // The record is a line of its own that starts with its date and time ("[YYYY-MM-DD][HH:MM:SS]").
    ASSERT_GE(at, 22u);
    EXPECT_EQ(log[at - 22], '[');
    EXPECT_TRUE(at == 22 || log[at - 23] == '\n');
    EXPECT_EQ(log.find("\xe2\x80\xa8"), std::string::npos);
}

TEST(Headless, TheQuickAskHotKeyOpensTheSearchWindow)
{
    Home home;
    Program program(home);
    auto lines = program.start_up();
    program.child.write_line(R"({"control":"press_shortcut","shortcut":"Ctrl+L"})");
    EXPECT_TRUE(program.child.read_until(R"("window":"search","created":true)")) << program.child.stderr_text();
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

} // namespace
} // namespace zelvo

namespace zelvo {
namespace {

TEST(Headless, SavingSettingsSwitchesTheAutostartEntryAndWritesTheDeviceFile)
{
    Home home;
    Program program(home);
    program.start_up();
    auto autostart = home.dir.path() / "config" / "autostart" / "zelvo-desktop.desktop";
    // Set-up applies launch_at_startup false at every start: no entry.
    EXPECT_FALSE(std::filesystem::exists(autostart));

    Json settings = {
        { "search_shortcut", "Ctrl+Shift+K" },
        { "search_shortcut_enabled", true },
        { "launch_at_startup", true },
        { "filesystem_allowed_roots", Json::array() },
        { "filesystem_write_enabled", false },
        { "bash_enabled", false },
        { "settings_hotkey_enabled", true },
    };
    auto saved = program.call({ { "cmd", "save_app_settings" }, { "args", { { "settings", settings } } } });
    EXPECT_EQ(saved["ok"], nullptr) << saved.dump();
    EXPECT_TRUE(std::filesystem::exists(autostart));
    EXPECT_EQ(test::read_test_file(home.config() / "settings.json"),
        "{\n  \"search_shortcut\": \"Ctrl+Shift+K\",\n  \"search_shortcut_enabled\": true,\n"
        "  \"launch_at_startup\": true,\n  \"settings_hotkey_enabled\": true\n}");
    auto read_back = program.call({ { "cmd", "get_app_settings" } });
    EXPECT_EQ(read_back["ok"]["search_shortcut"], "Ctrl+Shift+K") << read_back.dump();
    EXPECT_EQ(read_back["ok"]["launch_at_startup"], true);

    settings["launch_at_startup"] = false;
    saved = program.call({ { "cmd", "save_app_settings" }, { "args", { { "settings", settings } } } });
    EXPECT_EQ(saved["ok"], nullptr) << saved.dump();
    EXPECT_FALSE(std::filesystem::exists(autostart));
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

} // namespace
} // namespace zelvo

namespace zelvo {
namespace {

// A session whose Secret Service owns its name but never answers (a desktop whose keyring daemon hangs): the
// set-up routine gives up on it after its bound, says why in the log, and start-up goes on to the window. The
// waits below are no timing assertion: the test's own time-out is what bounds a start that hangs.
TEST(Headless, AnUnansweringSecretServiceDoesNotHoldStartUp)
{
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    test::SilentBusName keyring(bus.address(), "org.freedesktop.secrets");
    ASSERT_TRUE(keyring.owned()) << keyring.error();

    Home home;
    Program program(home, /*test_mode=*/false, {}, { { "DBUS_SESSION_BUS_ADDRESS", bus.address() } });
    auto created = program.child.read_until(R"("webview":"zelvo-window","created")", nullptr, std::chrono::minutes(4));
    ASSERT_TRUE(created) << "no main web view; stderr:\n" << program.child.stderr_text();
    EXPECT_EQ(program.call({ { "cmd", "is_secure_storage_available" } })["ok"], false);
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    const std::string logged = "[zelvo_lib::tools::auth][WARN] secure storage is unavailable: "
                               "the Secret Service did not answer within 2 s";
    EXPECT_NE(program.child.stderr_text().find(logged), std::string::npos) << program.child.stderr_text();
}

} // namespace
} // namespace zelvo

namespace zelvo {
namespace {

// The names of the threads of the process `pid` but its main thread, once every one has named itself or a second
// has passed: a thread caught between its start and its naming is looked at again a little later. A thread that
// does not name itself carries the program's own name, "zelvo-headless".
std::vector<std::string> named_threads(int pid)
{
    const auto main_thread = std::to_string(pid);
    auto names = [&] {
        std::vector<std::string> found;
        for (const auto& task :
            std::filesystem::directory_iterator(std::filesystem::path("/proc") / main_thread / "task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (task.path().filename() != main_thread && std::getline(comm, name))
                found.push_back(name);
        }
        return found;
    };
    auto found = names();
    for (int look = 0; look < 50 && std::ranges::count(found, "zelvo-headless") > 0; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = names();
    }
    return found;
}

// Every thread that start-up leaves running names itself, so that a thread list (top -H, a debugger, a crash
// report) tells what each one is for.
TEST(Headless, EveryThreadLeftByStartUpHasAName)
{
    Home home;
    Program program(home);
    program.start_up();
    auto names = named_threads(program.child.pid());
    EXPECT_EQ(std::ranges::count(names, "zelvo-headless"), 0)
        << "threads without a name of their own among " << testing::PrintToString(names);
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// The task pool has a thread for each CPU the program may run on, and at least two: started pinned to three CPUs
// (taskset), it has three task threads, not one for each of the machine's CPUs. Where this machine has fewer CPUs,
// it is pinned to those it has. The program shares this test's cgroup, whose CPU quota lowers the count as much;
// the expected count takes that quota from the program's own code (own_cgroup_cpu_limit), so this test shows the
// affinity mask and the pool, and the table of UsableCpus tests covers how cgroup files are read.
TEST(Headless, TheTaskPoolHasAThreadForEachCpuTheProgramMayRunOn)
{
    const std::string taskset = "/usr/bin/taskset";
    if (::access(taskset.c_str(), X_OK) != 0)
        GTEST_SKIP() << taskset << " is not installed";
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0) << std::strerror(errno);
    std::string cpu_list;
    std::size_t pinned = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && pinned < 3; ++cpu)
        if (CPU_ISSET(cpu, &own))
            cpu_list += (pinned++ == 0 ? "" : ",") + std::to_string(cpu);
    std::size_t expected = pinned;
    if (auto limit = core::own_cgroup_cpu_limit())
        expected = std::min(expected, *limit);
    expected = std::max<std::size_t>(expected, 2);

    Home home;
    Program program(home, false, { "--cpu-list", cpu_list, Program::program_path() }, {}, taskset);
    program.start_up();
    ASSERT_FALSE(HasFailure()) << "the program did not start";
    auto names = named_threads(program.child.pid());
    auto task_threads
        = std::ranges::count_if(names, [](const std::string& name) { return name.starts_with("zv-task-"); });
    EXPECT_EQ(static_cast<std::size_t>(task_threads), expected)
        << "pinned to CPUs " << cpu_list << "; threads: " << testing::PrintToString(names);
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

} // namespace
} // namespace zelvo
