// Whole-program tests of zelvo-headless: the real start-up, set-up routine, permission check and dispatcher,
// driven through its JSON lines like a page would, with data folders in a temporary directory.

#include "core/json.h"
#include "support/bus/private_bus.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace zelvo {
namespace {

using core::Json;

struct Home {
    test::TempDir dir;
    std::map<std::string, std::optional<std::string>> env(bool test_mode = false) const
    {
        auto run = dir.path() / "run";
        std::filesystem::create_directories(run);
        chmod(run.c_str(), 0700);
        return {
            { "HOME", dir.path().string() },
            { "XDG_CONFIG_HOME", (dir.path() / "config").string() },
            { "XDG_DATA_HOME", (dir.path() / "data").string() },
            { "XDG_RUNTIME_DIR", run.string() },
            { "LOCALAPPDATA", std::nullopt },
            { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
            { "DISPLAY", std::nullopt },
            { "ZELVO_E2E_TESTING", test_mode ? std::optional<std::string>("1") : std::nullopt },
        };
    }
    std::filesystem::path config() const { return dir.path() / "config" / "com.korvan.zelvo"; }
};

struct Program {
    Program(const Home& home, bool test_mode = false, std::vector<std::string> args = {},
        std::map<std::string, std::optional<std::string>> extra_env = {})
        : child(argv(std::move(args)), merge(home.env(test_mode), std::move(extra_env)),
              home.dir.path() / ("stderr-" + std::to_string(counter++) + ".log"))
    {
    }
    static std::vector<std::string> argv(std::vector<std::string> args)
    {
        args.insert(args.begin(), ZELVO_HEADLESS_BIN);
        return args;
    }
    static std::map<std::string, std::optional<std::string>> merge(
        std::map<std::string, std::optional<std::string>> a, std::map<std::string, std::optional<std::string>> b)
    {
        for (auto& [k, v] : b)
            a[k] = v;
        return a;
    }
    // Reads output lines until the set-up routine has created the main window.
    std::vector<Json> start_up()
    {
        std::vector<std::string> seen;
        auto line = child.read_until(R"("webview":"zelvo-window","created")", &seen);
        EXPECT_TRUE(line) << "no main web view; stderr:\n" << child.stderr_text();
        std::vector<Json> parsed;
        for (auto& text : seen)
            parsed.push_back(Json::parse(text));
        return parsed;
    }
    // One call and its reply (other lines before the reply are skipped).
    Json call(Json message)
    {
        auto id = ++next_id;
        message["id"] = id;
        child.write_line(message.dump());
        for (;;) {
            auto line = child.read_line();
            if (!line) {
                ADD_FAILURE() << "no reply to " << message.dump() << "; stderr:\n" << child.stderr_text();
                return Json();
            }
            auto reply = Json::parse(*line);
            if (reply.is_object() && reply.contains("id") && reply["id"] == id)
                return reply;
            other_lines.push_back(reply);
        }
    }
    test::ChildProcess child;
    std::vector<Json> other_lines;
    int next_id { 0 };
    static inline int counter = 0;
};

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
            "WebThemeState", "PendingQuickAsk", "ActiveAccount", "DesktopFeatureFlags", "SkillCache",
            "ScheduleCoordinatorHandle", "ToolRegistry", "SecureStorageStatus" }));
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
        std::string expect_error;   // empty: the call reaches the command and succeeds
    };
    const std::string refused = "command reset_local_configuration is not allowed for this page";
    const Case cases[] = {
        { "web app in the main window", { { "cmd", "get_web_theme" }, { "url", app_origin + "/u/0/chat" } }, "" },
        { "web app in the search window",
            { { "cmd", "get_web_theme" }, { "webview", "search" }, { "url", app_origin + "/" } },
            "command get_web_theme is not allowed for this page" },
        { "look-alike origin",
            { { "cmd", "get_web_theme" }, { "url", "https://zelvo.korvan.com.evil.test/" } },
            "command get_web_theme is not allowed for this page" },
        { "another origin", { { "cmd", "get_web_theme" }, { "url", "https://example.org/" } },
            "command get_web_theme is not allowed for this page" },
        { "reset from the main web view", { { "cmd", "reset_local_configuration" } }, refused },
        { "reset from the web app", { { "cmd", "reset_local_configuration" }, { "url", app_origin + "/" } },
            refused },
        { "unknown command", { { "cmd", "Invoke_tool" } }, "unknown command: Invoke_tool" },
        { "argument of the wrong type",
            { { "cmd", "set_connector_enabled" }, { "args", { { "connectorId", "x" }, { "enabled", "true" } } } },
            "command set_connector_enabled: invalid argument enabled: expected a boolean, got string" },
        { "inject_search from the main window",
            { { "cmd", "inject_search" }, { "args", { { "query", "hello" } } } },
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

// Every thread that start-up leaves running names itself, so that a thread list (top -H, a debugger, a crash
// report) tells what each one is for. A thread that did not would carry the program's own name. A thread caught
// between its start and its naming is looked at again a little later; one that never names itself stays listed.
TEST(Headless, EveryThreadLeftByStartUpHasAName)
{
    Home home;
    Program program(home);
    program.start_up();
    const auto pid = std::to_string(program.child.pid());
    auto unnamed_threads = [&] {
        std::vector<std::string> unnamed;
        for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") / pid / "task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (task.path().filename() != pid && std::getline(comm, name) && name == "zelvo-headless")
                unnamed.push_back(task.path().filename().string());
        }
        return unnamed;
    };
    auto unnamed = unnamed_threads();
    for (int look = 0; look < 50 && !unnamed.empty(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        unnamed = unnamed_threads();
    }
    EXPECT_TRUE(unnamed.empty()) << "threads without a name of their own: " << testing::PrintToString(unnamed);
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

} // namespace
} // namespace zelvo
