// The two settings files on disk: exact pretty output, defaults for missing files and keys, and the texts of
// every failure.

#include "account/account_id.h"
#include "crash/crash.h"
#include "settings/account_settings.h"
#include "settings/device_settings.h"
#include "settings/settings_print.h"
#include "support/child_test.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::settings {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Expected file texts live in the folder that ZV_SETTINGS_GOLDEN_DIR names at build time.
std::string golden(const char* name)
{
    return test::read_test_file(fs::path(ZV_SETTINGS_GOLDEN_DIR) / name);
}

// Used only with ids that validate; value() is not checked.
account::AccountId make_account_id(std::string_view text)
{
    return account::validate_account_id(text).value();
}

// A configuration folder below a fresh temporary folder, which does not exist until something is written.
struct SettingsHome {
    TempDir root;
    // Two levels that do not exist yet, so writes must create the folders and reads can be checked
    // to create none.
    std::string xdg = (root / "xdg" / "config").string();
    // Declared after xdg, whose c_str() it holds, so xdg is built first and destroyed last.
    ScopedEnv env { "XDG_CONFIG_HOME", xdg.c_str() };
    fs::path config = fs::path(xdg) / "com.korvan.zelvo";

    fs::path device_file() const { return config / "settings.json"; }
    fs::path account_file(std::string_view id) const { return config / "accounts" / id / "settings.json"; }
};

TEST(SettingsFiles, WriteTheGoldenTextAndReadItBack)
{
    SettingsHome home;
    const DeviceSettings device { .search_shortcut = "Ctrl+Shift+K",
        .search_shortcut_enabled = false,
        .launch_at_startup = true,
        .settings_hotkey_enabled = false };
    // Succeeds although the configuration folder does not exist yet, so saving creates it.
    ASSERT_TRUE(save_device_settings(device).has_value());
    EXPECT_EQ(test::read_test_file(home.device_file()), golden("device_settings.json"));
    EXPECT_EQ(load_app_settings().value(), device);

    struct Case {
        std::string account;
        AccountSettings settings;
        const char* golden;
    };
    // Ids of 128 characters and of one character both validate and are stored under their own
    // names; both default rows share one golden text.
    const Case cases[] = {
        { "u1",
            AccountSettings { .filesystem_allowed_roots = { "/home/user/projects", "relative/folder" },
                .filesystem_write_enabled = true,
                .bash_enabled = false },
            "account_settings.json" },
        { std::string(128, 'a'), AccountSettings {}, "account_settings_defaults.json" },
        { "x", AccountSettings {}, "account_settings_defaults.json" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        auto id = make_account_id(c.account);
        ASSERT_TRUE(save_account_settings(id, c.settings).has_value());
        // Directly below "accounts", created with the missing folders above it.
        EXPECT_EQ(test::read_test_file(home.account_file(c.account)), golden(c.golden));
        EXPECT_EQ(load_account_settings(id).value(), c.settings);
    }
}

TEST(SettingsFiles, MissingFilesAndMissingKeysTakeTheDefaults)
{
    SettingsHome home;
    // A missing file reads as the defaults, not as an error.
    EXPECT_EQ(load_app_settings().value(), DeviceSettings {});
    // Pins the default values themselves, so a change to them shows here and not only in other
    // tests.
    EXPECT_EQ(DeviceSettings {},
        (DeviceSettings { .search_shortcut = "Ctrl+L",
            .search_shortcut_enabled = true,
            .launch_at_startup = false,
            .settings_hotkey_enabled = true }));
    EXPECT_EQ(load_account_settings(make_account_id("u1")).value(), AccountSettings {});
    // Loading missing files must not create the configuration folder.
    EXPECT_FALSE(fs::exists(home.config)) << "reading created the configuration folder";

    struct Case {
        const char* text;
        DeviceSettings expect;
    };
    // Rows: the two switches missing take true; whitespace around the object is accepted; unknown
    // keys, however nested, are ignored.
    const Case device_cases[] = {
        { R"({"search_shortcut": "Alt+Space", "launch_at_startup": true})",
            { .search_shortcut = "Alt+Space",
                .search_shortcut_enabled = true,
                .launch_at_startup = true,
                .settings_hotkey_enabled = true } },
        { "\n  {\"search_shortcut\": \"F5\", \"launch_at_startup\": false, \"search_shortcut_enabled\": false}\n\n ",
            { .search_shortcut = "F5",
                .search_shortcut_enabled = false,
                .launch_at_startup = false,
                .settings_hotkey_enabled = true } },
        { R"({"launch_at_startup": false, "search_shortcut": "Ctrl+L", "unknown": [1, {"x": null}]})",
            { .search_shortcut = "Ctrl+L",
                .search_shortcut_enabled = true,
                .launch_at_startup = false,
                .settings_hotkey_enabled = true } },
    };
    for (const auto& c : device_cases) {
        SCOPED_TRACE(c.text);
        test::write_test_file(home.device_file(), c.text);
        EXPECT_EQ(load_app_settings().value(), c.expect);
    }

    // Every account key is optional, while the device file needs search_shortcut and
    // launch_at_startup, as the error cases show.
    const std::pair<const char*, AccountSettings> account_cases[] = {
        { "{}", AccountSettings {} },
        { R"({"bash_enabled": true})",
            AccountSettings {
                .filesystem_allowed_roots = {}, .filesystem_write_enabled = false, .bash_enabled = true } },
        { R"({"filesystem_allowed_roots": ["/nowhere"], "other": 1})",
            AccountSettings { .filesystem_allowed_roots = { "/nowhere" },
                .filesystem_write_enabled = false,
                .bash_enabled = false } },
    };
    for (const auto& [text, expect] : account_cases) {
        SCOPED_TRACE(text);
        test::write_test_file(home.account_file("u1"), text);
        EXPECT_EQ(load_account_settings(make_account_id("u1")).value(), expect);
    }
}

TEST(SettingsFiles, AnUnknownKeyIsLostAtTheNextWrite)
{
    SettingsHome home;
    // The file is written directly, so an unknown key can be present, which a save never writes.
    test::write_test_file(home.account_file("u1"), R"({"bash_enabled": true, "legacy": "x"})");
    auto read = load_account_settings(make_account_id("u1")).value();
    ASSERT_TRUE(save_account_settings(make_account_id("u1"), read).has_value());
    // Only the known fields are written, in fixed order, so "legacy" is gone.
    EXPECT_EQ(test::read_test_file(home.account_file("u1")),
        "{\n  \"filesystem_allowed_roots\": [],\n  \"filesystem_write_enabled\": false,\n  \"bash_enabled\": true\n}");
}

TEST(SettingsFiles, FilesThatDoNotReadAsTheRecordAreErrorsAndStayAsTheyAre)
{
    SettingsHome home;
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    // Parser positions are 1-based line and column; for the empty file only the prefix is fixed.
    const Case device_cases[] = {
        { "no launch_at_startup", R"({"search_shortcut": "Ctrl+L"})",
            "Failed to parse settings: missing field `launch_at_startup`" },
        { "no search_shortcut", R"({"launch_at_startup": true})",
            "Failed to parse settings: missing field `search_shortcut`" },
        { "wrong type", R"({"search_shortcut": "Ctrl+L", "launch_at_startup": "yes"})",
            "Failed to parse settings: field `launch_at_startup`: expected a boolean, got string" },
        { "text after the value", R"({"search_shortcut": "Ctrl+L", "launch_at_startup": true} x)",
            "Failed to parse settings: trailing characters at line 1, column 58" },
        { "key given twice", "{\"search_shortcut\": \"a\",\n \"search_shortcut\": \"b\", \"launch_at_startup\": true}",
            "Failed to parse settings: duplicate key \"search_shortcut\" at line 2, column 2" },
        { "empty file", "", "Failed to parse settings: " },
        { "not an object", "[]", "Failed to parse settings: expected an object, got array" },
    };
    for (const auto& c : device_cases) {
        SCOPED_TRACE(c.name);
        test::write_test_file(home.device_file(), c.text);
        auto loaded = load_app_settings();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().text().starts_with(c.error)) << loaded.error().text();
        // A failed load leaves the file untouched rather than rewriting it with defaults.
        EXPECT_EQ(test::read_test_file(home.device_file()), c.text);
    }

    // Account errors name a "member" and give a zero-based element index, so "element 1" is the 5.
    const Case account_cases[] = {
        { "roots not a list", R"({"filesystem_allowed_roots": "/a"})",
            "Failed to parse settings: member `filesystem_allowed_roots`: expected an array, got string" },
        { "a root not a string", R"({"filesystem_allowed_roots": ["/a", 5]})",
            "Failed to parse settings: member `filesystem_allowed_roots`: element 1" },
        { "switch null", R"({"bash_enabled": null})",
            "Failed to parse settings: member `bash_enabled`: expected a boolean, got null" },
    };
    for (const auto& c : account_cases) {
        SCOPED_TRACE(c.name);
        test::write_test_file(home.account_file("u1"), c.text);
        auto loaded = load_account_settings(make_account_id("u1"));
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().text().starts_with(c.error)) << loaded.error().text();
    }
}

TEST(SettingsFiles, FolderAndFileErrorsCarryTheSystemsText)
{
    SettingsHome home;
    // A folder where the file should be: it exists, so it is no default, but it cannot be read.
    fs::create_directories(home.device_file());
    EXPECT_EQ(load_app_settings().error().text(), "Failed to read settings: Is a directory");
    EXPECT_EQ(save_device_settings(DeviceSettings {}).error().text(), "Failed to write settings: Is a directory");

    // A file where the account folder should be.
    test::write_test_file(home.config / "accounts" / "u2", "");
    EXPECT_EQ(save_account_settings(make_account_id("u2"), AccountSettings {}).error().text(),
        "Failed to create settings directory: Not a directory");
    // The file path below a plain file does not exist, so loading takes the defaults while saving
    // fails.
    EXPECT_EQ(load_account_settings(make_account_id("u2")).value(), AccountSettings {});

    // No usable configuration folder at all.
    ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(load_app_settings().error().text(), "Could not find config directory: HOME is not set");
    EXPECT_EQ(save_account_settings(make_account_id("u1"), AccountSettings {}).error().text(),
        "Could not find config directory: HOME is not set");
}

// The crash-report message of a file that does not parse, seen by a real endpoint on loopback. Reporting is
// process-wide and installed once, so this runs in a child process.
TEST(SettingsFiles, AFileThatDoesNotParseSendsOneCrashReportMessage)
{
    test::HttpServer server;
    // The report endpoint points at the local server's port, so the only traffic goes to this
    // test's server.
    auto dsn = "http://3f9c2a71d84e4b6fa05c7e12b9d86a40@127.0.0.1:" + std::to_string(server.port())
        + "/api/core/v4/reports/sentry/101";
    // The child gets the DSN and has ZELVO_E2E_TESTING removed from its environment.
    auto child = test::run_in_child(
        "SettingsParseFailure", { { "ZELVO_TEST_DSN", dsn }, { "ZELVO_E2E_TESTING", std::nullopt } });
    // A zero exit code means the child's own assertions passed; its output is shown otherwise.
    ASSERT_EQ(child.exit_code, 0) << child.output;
    auto requests = server.requests();
    // Exactly one message: the parse failure sends one, the UTF-8 read failure and the missing
    // file send nothing.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("Settings load failed"), std::string::npos) << requests[0].body;
}

TEST(InChild, SettingsParseFailure)
{
    ZELVO_CHILD_ONLY();
    crash::CrashOptions options;
    // The DSN is the one the parent test put in the child's environment.
    options.dsn = std::getenv("ZELVO_TEST_DSN");
    // Installs crash reporting for the whole child process, which is why this runs in a child.
    ASSERT_TRUE(crash::install(options));
    SettingsHome home;
    test::write_test_file(home.device_file(), R"({"search_shortcut": "Ctrl+L"})");
    auto loaded = load_app_settings();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(), "Failed to parse settings: missing field `launch_at_startup`");
    // A file that is missing, or that parses, sends nothing; nor does one that is not UTF-8 text, which is a
    // failure to read the file, not a record that does not parse.
    test::write_test_file(home.device_file(), "{\"search_shortcut\": \"Ctrl+\xe9\", \"launch_at_startup\": false}");
    EXPECT_EQ(load_app_settings().error().text(), "Failed to read settings: stream did not contain valid UTF-8");
    fs::remove(home.device_file());
    // A missing file loads as the defaults and reports nothing.
    EXPECT_TRUE(load_app_settings().has_value());
    // Waits up to a minute for the queued message to reach the server before the child exits, so
    // the parent sees it.
    EXPECT_TRUE(crash::flush_crash_reports(std::chrono::seconds(60)));
}

} // namespace
} // namespace zelvo::settings
