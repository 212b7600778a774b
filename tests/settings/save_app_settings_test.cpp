// "get_app_settings" and "save_app_settings" against real files, the real global-shortcut and autostart
// plug-ins over the headless backend, and a running main loop for the hot-key work.

#include "account/account_id.h"
#include "account/active_account.h"
#include "core/runtime.h"
#include "settings/account_settings.h"
#include "settings/commands.h"
#include "settings/device_settings.h"
#include "settings/settings_print.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/global_shortcut.h"
#include "support/log_capture.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelvo::settings {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::ScopedEnv;
using test::TempDir;

// Only for ids the tests know to be valid: the validation result is unwrapped with value() and
// never checked.
account::AccountId account_id(std::string_view text)
{
    return account::validate_account_id(text).value();
}

// Turns either outcome into one string, the JSON dump of a success (a save replies "null") or the
// error's text, so each expectation is a single string comparison.
std::string text_of(const Result<Json>& reply)
{
    return reply ? reply->dump() : reply.error().text();
}

// The configuration folder (and so the autostart folder) below a temporary folder.
struct ConfigHome {
    TempDir root;
    std::string xdg = (root / "config").string();
    // Points XDG_CONFIG_HOME below root for the object's lifetime, so the settings code and the
    // autostart plug-in both resolve their folders there; xdg is declared first so it is built
    // before, and destroyed after, the variable that holds its c_str().
    ScopedEnv env { "XDG_CONFIG_HOME", xdg.c_str() };
    fs::path config = fs::path(xdg) / "com.korvan.zelvo";
    // The entry the autostart plug-in writes; whether it exists is how the save tests tell that
    // start at login is on.
    fs::path autostart = fs::path(xdg) / "autostart" / "zelvo-desktop.desktop";

    fs::path device_file() const { return config / "settings.json"; }
    // One folder per account below "accounts"; the save tests turn this file's parent into a plain
    // file to make the account step fail.
    fs::path account_file(std::string_view id) const { return config / "accounts" / id / "settings.json"; }
};

// Tells a missing file (nullopt) from one with any text, so a failed save can be checked to leave
// the device file exactly as it was, including absent.
std::optional<std::string> file_text(const fs::path& path)
{
    if (!fs::exists(path))
        return std::nullopt;
    return test::read_test_file(path);
}

// What the set-up routine leaves behind for the settings page: the managed state, the autostart plug-in, and the
// global-shortcut plug-in when hot keys work here, with the quick-ask hot key registered from the stored device
// settings (Control+L in place of a text that does not parse; the defaults when the file does not load).
struct SettingsApp {
    // The state is managed before any save can look it up; autostart registration must succeed,
    // while a failed global-shortcut registration (as with shortcuts_work false) leaves shortcuts
    // empty, which the rest of the helper reads as the plug-in not running. The shortcut callback
    // does nothing because the tests read the backend's log, not key presses.
    explicit SettingsApp(std::vector<std::string> refused = {}, bool shortcuts_work = true)
        : live(options(std::move(refused), shortcuts_work))
    {
        live.app().manage(active);
        EXPECT_TRUE(live.on_main([&] { return live.app().register_plugin(autostart); }).has_value());
        auto plugin
            = std::make_shared<shell::GlobalShortcutPlugin>([](const shell::Shortcut&, shell::ShortcutState) {});
        // on_main runs the registration on the main loop and hands its result back to this thread.
        if (live.on_main([&] { return live.app().register_plugin(plugin); }))
            shortcuts = plugin;
    }

    // Refused hot keys are ones the headless backend rejects at registration;
    // shortcuts_unavailable makes the plug-in itself fail to register.
    static test::LiveAppOptions options(std::vector<std::string> refused, bool shortcuts_work)
    {
        return { .shortcuts_unavailable = !shortcuts_work, .refused_shortcuts = std::move(refused) };
    }

    void start_from_stored_settings()
    {
        // A device file that fails to load falls back to the defaults here, so set-up still
        // registers the default hot key.
        auto device = load_app_settings().value_or(DeviceSettings {});
        if (device.launch_at_startup) {
            // ASSERT_TRUE only returns from this helper, so the calling test goes on after a
            // failure here.
            ASSERT_TRUE(autostart->enable().has_value());
        }
        if (!shortcuts || !device.search_shortcut_enabled)
            return;
        // For a stored "Ctrl+Nope" the parse fails and the fallback Control+L is registered
        // instead; the registration result is discarded, so a refused fallback leaves no hot key
        // registered, as one save case relies on.
        auto shortcut = shell::parse_shortcut(device.search_shortcut);
        if (!shortcut)
            shortcut = fallback_quick_ask_shortcut();
        (void)live.on_main([&] { return shortcuts->register_shortcut(*shortcut); });
    }

    // Blocks the calling thread until the save's coroutine finishes, which lets the concurrency
    // test run two saves from two threads.
    Result<Json> save(AppSettings settings)
    {
        // The rebuild callback records into this object, so it must not outlive the SettingsApp;
        // it does not, as the save completes before save returns.
        LocalConnectorsRebuild rebuild = [this](account::AccountId account, AccountSettings settings) {
            return record_rebuild(std::move(account), std::move(settings));
        };
        return core::block_on(save_app_settings(live.app(), active, std::move(settings), std::move(rebuild)));
    }

    // Stands in for the rebuild of the account's local connectors; saves are serialised, so no lock is needed.
    core::Task<void> record_rebuild(account::AccountId account, AccountSettings settings)
    {
        // The signed-out test expects this list to stay empty, so the save calls the rebuild only
        // with an account signed in.
        rebuilt.push_back(account.str());
        handed.push_back(std::move(settings));
        co_return;
    }

    bool registered(std::string_view text)
    {
        // value() assumes the text parses; the registration state is read on the main loop, and
        // without a running plug-in the answer is false.
        auto shortcut = shell::parse_shortcut(text).value();
        return live.on_main([&] { return shortcuts && shortcuts->is_registered(shortcut); });
    }

    // Registrations and unregistrations the backend saw, in order: "+Control+K", "-Control+L".
    std::vector<std::string> hotkey_changes()
    {
        // Collects from every line the live app has logged since it started, so the result
        // includes set-up's own registrations; callers that want only a save's changes remove an
        // earlier snapshot.
        std::vector<std::string> changes;
        for (const auto& line : live.lines()) {
            if (line.contains("shortcut_registered"))
                changes.push_back("+" + line["shortcut_registered"].get<std::string>());
            if (line.contains("shortcut_unregistered"))
                changes.push_back("-" + line["shortcut_unregistered"].get<std::string>());
        }
        return changes;
    }

    // The running app over the headless backend; its log lines are the only source for
    // hotkey_changes.
    test::LiveApp live;
    // Shared with the app through manage and passed to each save; it is signed out until a test
    // calls switch_active_account.
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::vector<std::string> rebuilt; // the accounts whose local connectors a save rebuilt, in order
    std::vector<AccountSettings> handed; // the settings each rebuild was handed, in order
    // Its enable writes the entry at ConfigHome::autostart, which start_from_stored_settings and
    // the saves switch on or off.
    std::shared_ptr<shell::AutostartPlugin> autostart = std::make_shared<shell::AutostartPlugin>();
    std::shared_ptr<shell::GlobalShortcutPlugin> shortcuts; // none: the plug-in is not running
};

// The reply is one flat object merging the device part and the account part, the defaults with no
// files; when a file fails to load, the whole call fails with that file's error.
TEST(GetAppSettings, BothPartsOrTheFirstLoadError)
{
    ConfigHome home;
    account::ActiveAccount active;
    EXPECT_EQ(text_of(get_app_settings(active)),
        R"({"search_shortcut":"Ctrl+L","search_shortcut_enabled":true,"launch_at_startup":false,)"
        R"("filesystem_allowed_roots":[],"filesystem_write_enabled":false,"bash_enabled":false,)"
        R"("settings_hotkey_enabled":true})");

    // A device file without search_shortcut_enabled still reads, taking true for it.
    test::write_test_file(home.device_file(),
        R"({"search_shortcut": "Alt+Space", "launch_at_startup": true, "settings_hotkey_enabled": false})");
    test::write_test_file(home.account_file("u1"), R"({"filesystem_allowed_roots": ["/a"], "bash_enabled": true})");
    // Signed out, the account part is the defaults whatever the files say.
    EXPECT_EQ(text_of(get_app_settings(active)),
        R"({"search_shortcut":"Alt+Space","search_shortcut_enabled":true,"launch_at_startup":true,)"
        R"("filesystem_allowed_roots":[],"filesystem_write_enabled":false,"bash_enabled":false,)"
        R"("settings_hotkey_enabled":false})");
    account::switch_active_account(active, account_id("u1"));
    EXPECT_EQ(text_of(get_app_settings(active)),
        R"({"search_shortcut":"Alt+Space","search_shortcut_enabled":true,"launch_at_startup":true,)"
        R"("filesystem_allowed_roots":["/a"],"filesystem_write_enabled":false,"bash_enabled":true,)"
        R"("settings_hotkey_enabled":false})");

    // The account file now fails alone, so its error is the reply and names the member.
    test::write_test_file(home.account_file("u1"), R"({"bash_enabled": 1})");
    EXPECT_EQ(text_of(get_app_settings(active)),
        "Failed to parse settings: member `bash_enabled`: expected a boolean, got number");
    // The account file is still broken, yet the device file's error is reported, so the device
    // part is loaded first.
    test::write_test_file(home.device_file(), R"({"search_shortcut": "Ctrl+L"})");
    EXPECT_EQ(text_of(get_app_settings(active)), "Failed to parse settings: missing field `launch_at_startup`");
}

// What stands in the way of one step.
enum class Obstacle { None, AutostartFolderIsAFile, AccountFolderIsAFile };

// One scenario of the save table; the defaults describe the usual success: signed in, shortcuts
// working, nothing stored, both files written and autostart left off.
struct SaveCase {
    const char* name;
    AppSettings request;
    std::string reply; // "null", or the start of the error text
    std::vector<std::string> hotkey_changes {}; // made by the save
    // True means the device file afterwards loads as the request's device part; false means its
    // text is unchanged, or it is still absent.
    bool device_written { true };
    bool autostart_on { false };
    // True means the account file loads as the request's account part; false also means no
    // "accounts" folder was made, except with the account-folder obstacle, which creates one
    // itself.
    bool account_written { true };
    std::optional<std::string> stored {}; // the device file before the save
    std::vector<std::string> refused {}; // hot keys the system refuses
    bool shortcuts_work { true };
    bool signed_in { true };
    Obstacle obstacle { Obstacle::None };
};

// A record that parses but whose shortcut text does not, so set-up registers the Control+L
// fallback and that is the current hot key.
const std::string kUnparsableStored = R"({"search_shortcut": "Ctrl+Nope", "launch_at_startup": false})";

// The rows expect a shortcut that does not parse to fail before anything happens, even when
// switched off, and a wanted hot key without the plug-in to fail likewise. The same text in
// another spelling ("ctrl+l" against Control+L) leaves the plug-in alone. A swap unregisters the
// old key before registering the new one and re-registers the old one when the new one is refused.
// Later failures keep earlier effects: a blocked autostart leaves Control+K registered, and a
// blocked account folder leaves the device file written.
const SaveCase kSaveCases[] = {
    { .name = "a new hot key and start at login",
        .request = { .search_shortcut = "Ctrl+K",
            .launch_at_startup = true,
            .filesystem_allowed_roots = { "/a" },
            .filesystem_write_enabled = true,
            .bash_enabled = true,
            .settings_hotkey_enabled = false },
        .reply = "null",
        .hotkey_changes = { "-Control+L", "+Control+K" },
        .autostart_on = true },
    { .name = "the same hot key does not touch the plug-in",
        .request = { .search_shortcut = "ctrl+l", .filesystem_allowed_roots = { "/a" } },
        .reply = "null" },
    { .name = "the same hot key while the plug-in is not running",
        .request = { .search_shortcut = "Control+L", .filesystem_allowed_roots = {} },
        .reply = "null",
        .shortcuts_work = false },
    { .name = "the hot key switched off",
        .request = { .search_shortcut = "Ctrl+L", .search_shortcut_enabled = false, .filesystem_allowed_roots = {} },
        .reply = "null",
        .hotkey_changes = { "-Control+L" } },
    { .name = "the hot key switched off while the plug-in is not running",
        .request = { .search_shortcut = "Ctrl+K", .search_shortcut_enabled = false, .filesystem_allowed_roots = {} },
        .reply = "null",
        .shortcuts_work = false },
    { .name = "a hot key wanted while the plug-in is not running",
        .request = { .search_shortcut = "Ctrl+K", .launch_at_startup = true, .filesystem_allowed_roots = {} },
        .reply = "Global shortcuts are not supported on this system",
        .device_written = false,
        .account_written = false,
        .shortcuts_work = false },
    { .name = "a shortcut that does not parse, even switched off",
        .request = { .search_shortcut = "Ctrl+Nope",
            .search_shortcut_enabled = false,
            .launch_at_startup = true,
            .filesystem_allowed_roots = {} },
        .reply = R"(Invalid shortcut: invalid shortcut "Ctrl+Nope": unknown key "Nope")",
        .device_written = false,
        .account_written = false },
    { .name = "a refused hot key brings the old one back and changes nothing else",
        .request = { .search_shortcut = "Ctrl+K", .launch_at_startup = true, .filesystem_allowed_roots = { "/a" } },
        .reply = "Failed to register new shortcut: the system refused the hot key Control+K",
        .hotkey_changes = { "-Control+L", "+Control+L" },
        .device_written = false,
        .account_written = false,
        .refused = { "Control+K" } },
    { .name = "a stored file that does not parse refuses the save",
        .request = { .search_shortcut = "Ctrl+K", .launch_at_startup = true, .filesystem_allowed_roots = {} },
        .reply = "Failed to parse settings: missing field `launch_at_startup`",
        .device_written = false,
        .account_written = false,
        .stored = R"({"search_shortcut": "Ctrl+L"})" },
    { .name = "start at login refused after the hot key changed",
        .request = { .search_shortcut = "Ctrl+K", .launch_at_startup = true, .filesystem_allowed_roots = {} },
        .reply = "Failed to enable autostart: could not create the autostart folder ",
        .hotkey_changes = { "-Control+L", "+Control+K" },
        .device_written = false,
        .account_written = false,
        .obstacle = Obstacle::AutostartFolderIsAFile },
    { .name = "start at login switched off",
        .request = { .search_shortcut = "Ctrl+L", .filesystem_allowed_roots = {} },
        .reply = "null",
        .stored = R"({"search_shortcut": "Ctrl+L", "launch_at_startup": true})" },
    { .name = "the account file refused after the device file was written",
        .request = { .search_shortcut = "Ctrl+L", .filesystem_allowed_roots = { "/a" } },
        .reply = "Failed to create settings directory: ",
        .account_written = false,
        .obstacle = Obstacle::AccountFolderIsAFile },
    { .name = "signed out keeps the device part only",
        .request = { .search_shortcut = "Ctrl+L",
            .launch_at_startup = true,
            .filesystem_allowed_roots = { "/a" },
            .filesystem_write_enabled = true,
            .bash_enabled = true },
        .reply = "null",
        .autostart_on = true,
        .account_written = false,
        .signed_in = false },
    // A stored text that does not parse: set-up registered Control+L in its place, and that is what is current.
    { .name = "unparsable stored shortcut: the fallback is switched off",
        .request = { .search_shortcut = "Ctrl+L", .search_shortcut_enabled = false, .filesystem_allowed_roots = {} },
        .reply = "null",
        .hotkey_changes = { "-Control+L" },
        .stored = kUnparsableStored },
    { .name = "unparsable stored shortcut: the fallback is replaced",
        .request = { .search_shortcut = "Ctrl+K", .filesystem_allowed_roots = {} },
        .reply = "null",
        .hotkey_changes = { "-Control+L", "+Control+K" },
        .stored = kUnparsableStored },
    { .name = "unparsable stored shortcut: the fallback is kept",
        .request = { .search_shortcut = "Ctrl+L", .filesystem_allowed_roots = {} },
        .reply = "null",
        .stored = kUnparsableStored },
    { .name = "unparsable stored shortcut whose fallback the system refused",
        .request = { .search_shortcut = "Ctrl+K", .filesystem_allowed_roots = {} },
        .reply = "null",
        .hotkey_changes = { "+Control+K" },
        .stored = kUnparsableStored,
        .refused = { "Control+L" } },
    { .name = "unparsable stored shortcut, switched off",
        .request = { .search_shortcut = "Ctrl+L", .filesystem_allowed_roots = {} },
        .reply = "null",
        .hotkey_changes = { "+Control+L" },
        .stored = R"({"search_shortcut": "Ctrl+Nope", "search_shortcut_enabled": false, "launch_at_startup": false})" },
};

TEST(SaveAppSettings, StepsInOrderWithTheirPartialEffects)
{
    for (const auto& c : kSaveCases) {
        SCOPED_TRACE(c.name);
        // A fresh folder and environment per case, so no file, autostart entry or hot key leaks
        // into the next row.
        ConfigHome home;
        if (c.stored)
            test::write_test_file(home.device_file(), *c.stored);
        // Set-up runs before signing in, matching start-up order; the signed-out row simply skips
        // the sign-in.
        SettingsApp app(c.refused, c.shortcuts_work);
        app.start_from_stored_settings();
        if (c.signed_in)
            account::switch_active_account(*app.active, account_id("u1"));
        // An empty file where the autostart folder should be makes the autostart step fail after
        // the hot-key step has run.
        if (c.obstacle == Obstacle::AutostartFolderIsAFile)
            test::write_test_file(home.autostart.parent_path(), "");
        // An empty file named after the account folder makes the account step fail after the
        // device file was written.
        if (c.obstacle == Obstacle::AccountFolderIsAFile)
            test::write_test_file(home.account_file("u1").parent_path(), "");
        // Snapshot of set-up's registrations, removed below so only the save's own changes are
        // compared.
        const auto before = app.hotkey_changes();
        const auto device_before = file_text(home.device_file());

        auto reply = app.save(c.request);

        // Errors are matched by prefix because some end in text from the system, such as a path or
        // an OS message.
        if (c.reply == "null")
            EXPECT_EQ(text_of(reply), "null");
        else
            EXPECT_TRUE(!reply && reply.error().text().starts_with(c.reply)) << text_of(reply);
        auto changes = app.hotkey_changes();
        // E.g. set-up logged "+Control+L" and the save logged "-Control+L", "+Control+K": erasing
        // the first entry leaves the save's two.
        changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(before.size()));
        EXPECT_EQ(changes, c.hotkey_changes);
        EXPECT_EQ(fs::exists(home.autostart), c.autostart_on);
        if (c.device_written) {
            // Built by position, so the order must follow DeviceSettings: shortcut, its switch,
            // start at login, settings hot key.
            DeviceSettings expect { c.request.search_shortcut, c.request.search_shortcut_enabled,
                c.request.launch_at_startup, c.request.settings_hotkey_enabled };
            EXPECT_EQ(load_app_settings().value(), expect);
        } else {
            EXPECT_EQ(file_text(home.device_file()), device_before);
        }
        if (c.account_written) {
            AccountSettings expect { c.request.filesystem_allowed_roots, c.request.filesystem_write_enabled,
                c.request.bash_enabled };
            EXPECT_EQ(load_account_settings(account_id("u1")).value(), expect);
        } else if (c.obstacle != Obstacle::AccountFolderIsAFile) {
            EXPECT_FALSE(fs::exists(home.config / "accounts"));
        }
    }
}

// The files are pretty printed with two-space indents, keys in a fixed order and no trailing
// newline; relative roots are stored as given.
TEST(SaveAppSettings, WritesBothFilesInTheirExactForm)
{
    ConfigHome home;
    SettingsApp app;
    app.start_from_stored_settings();
    account::switch_active_account(*app.active, account_id("u1"));
    ASSERT_EQ(text_of(app.save(AppSettings { .search_shortcut = "Ctrl+Shift+K",
                  .search_shortcut_enabled = false,
                  .launch_at_startup = true,
                  .filesystem_allowed_roots = { "/home/user/projects", "relative/folder" },
                  .filesystem_write_enabled = true,
                  .bash_enabled = false,
                  .settings_hotkey_enabled = false })),
        "null");
    EXPECT_EQ(test::read_test_file(home.device_file()),
        "{\n  \"search_shortcut\": \"Ctrl+Shift+K\",\n  \"search_shortcut_enabled\": false,\n"
        "  \"launch_at_startup\": true,\n  \"settings_hotkey_enabled\": false\n}");
    EXPECT_EQ(test::read_test_file(home.account_file("u1")),
        "{\n  \"filesystem_allowed_roots\": [\n    \"/home/user/projects\",\n    \"relative/folder\"\n  ],\n"
        "  \"filesystem_write_enabled\": true,\n  \"bash_enabled\": false\n}");
    // The connectors made from the account settings follow them: the rebuild is handed what was written.
    EXPECT_EQ(app.rebuilt, std::vector<std::string> { "u1" });
    const AccountSettings written { .filesystem_allowed_roots = { "/home/user/projects", "relative/folder" },
        .filesystem_write_enabled = true,
        .bash_enabled = false };
    EXPECT_EQ(app.handed, std::vector<AccountSettings> { written });
    // What get_app_settings then reads is what was saved.
    EXPECT_EQ(text_of(get_app_settings(*app.active)),
        R"({"search_shortcut":"Ctrl+Shift+K","search_shortcut_enabled":false,"launch_at_startup":true,)"
        R"("filesystem_allowed_roots":["/home/user/projects","relative/folder"],"filesystem_write_enabled":true,)"
        R"("bash_enabled":false,"settings_hotkey_enabled":false})");
}

TEST(SaveAppSettings, SignedOutLogsThatOnlyTheDevicePartWasKept)
{
    ConfigHome home;
    // Created before the app and the save so the record of the save is captured.
    test::LogCapture log;
    SettingsApp app;
    app.start_from_stored_settings();
    EXPECT_EQ(text_of(app.save({ .search_shortcut = "Ctrl+L", .filesystem_allowed_roots = { "/a" } })), "null");
    // Only records under this target are compared, so logging elsewhere does not disturb the test.
    EXPECT_EQ(log.records_of("zelvo_lib::settings::commands"),
        (std::vector<test::CapturedRecord> {
            { log::Level::Info, "zelvo_lib::settings::commands", "signed out; kept device settings only" } }));
    // With nobody signed in there is no account to rebuild.
    EXPECT_TRUE(app.rebuilt.empty());
}

// Tells when a file is opened (inotify), so that a test knows a save has started reading it.
class OpenWatch {
public:
    // Non-blocking and close-on-exec; it must be set up before the save starts, or the open it
    // waits for could happen unseen.
    explicit OpenWatch(const fs::path& path)
        : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        EXPECT_GE(m_fd, 0);
        EXPECT_GE(::inotify_add_watch(m_fd, path.c_str(), IN_OPEN), 0) << path;
    }
    // Closing the inotify descriptor also drops its watch.
    ~OpenWatch() { ::close(m_fd); }
    // Blocks until the file has been opened; false when a minute passes first (a broken test, not a slow one).
    bool wait()
    {
        // Events are never read, so once one is queued every later wait returns true at once.
        pollfd ready { m_fd, POLLIN, 0 };
        // poll returns 1 when an open event is queued and 0 when the timeout expires.
        return ::poll(&ready, 1, 60'000) == 1;
    }

private:
    int m_fd;
};

// Holds the main loop, where the hot-key work of a save runs, until released.
class MainLoopHold {
public:
    // The posted task waits on the shared future, blocking the main loop; work posted after it,
    // such as a save's hot-key change, queues behind it. The shared future is copied into the
    // task, so its state stays alive even after this object is gone.
    explicit MainLoopHold(test::LiveApp& live)
    {
        live.app().post_to_main([released = m_released.get_future().share()] { released.wait(); });
    }
    // Releasing on destruction means an early return or a failed assertion never leaves the main
    // loop blocked.
    ~MainLoopHold() { release(); }
    // m_done makes release idempotent; a second set_value on the promise would throw
    // std::future_error.
    void release()
    {
        if (!m_done)
            m_released.set_value();
        m_done = true;
    }

private:
    std::promise<void> m_released;
    bool m_done { false };
};

// Saves must run one at a time even from different threads; the first is stopped mid-way, between
// reading the stored file and changing the hot key, to see whether the second slips in.
TEST(SaveAppSettings, ConcurrentSavesDoNotInterleave)
{
    ConfigHome home;
    // A stored file makes the first save open it, which is what OpenWatch waits for.
    test::write_test_file(home.device_file(), R"({"search_shortcut": "Ctrl+L", "launch_at_startup": false})");
    SettingsApp app;
    app.start_from_stored_settings(); // Control+L
    account::switch_active_account(*app.active, account_id("u1"));

    // The first save reads the stored file, then waits for the held main loop to change the hot key, in its turn.
    OpenWatch opened(home.device_file());
    // Taken before the first save starts, so its hot-key work cannot finish before the second save
    // is launched.
    MainLoopHold hold(app.live);
    // The first save runs on its own thread because save blocks until the held main loop lets it
    // finish.
    auto first = std::async(std::launch::async, [&] {
        return app.save(
            { .search_shortcut = "Ctrl+K", .launch_at_startup = true, .filesystem_allowed_roots = { "/k" } });
    });
    // Once the file is opened the first save is inside its work and will stall on the held main
    // loop.
    if (!opened.wait()) {
        ADD_FAILURE() << "the first save never read the stored file";
        hold.release(); // before the future's end waits for the save
        return;
    }
    // Launched while the first save is stalled; if saves were not serialised it would read the
    // same stored Control+L.
    auto second = std::async(std::launch::async,
        [&] { return app.save({ .search_shortcut = "Ctrl+J", .filesystem_allowed_roots = { "/j" } }); });
    // The second save must wait for the first: were it not to, it would read the same stored file and register
    // its hot key next to the first one's. Give it the chance to run ahead.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Lets the first save's hot-key work run; the second may only start after the first has
    // finished.
    hold.release();

    EXPECT_EQ(text_of(first.get()), "null");
    EXPECT_EQ(text_of(second.get()), "null");
    // Set-up's Control+L, then the first save's swap to K, then the second's swap from K to J: the
    // second saw what the first wrote.
    EXPECT_EQ(app.hotkey_changes(),
        (std::vector<std::string> { "+Control+L", "-Control+L", "+Control+K", "-Control+K", "+Control+J" }));
    // The first save switched start at login on, and the second, asking for the default false,
    // switched it off again.
    EXPECT_FALSE(fs::exists(home.autostart));
    // Both files hold the second save's request, the last one written.
    EXPECT_EQ(load_app_settings().value(),
        (DeviceSettings { .search_shortcut = "Ctrl+J",
            .search_shortcut_enabled = true,
            .launch_at_startup = false,
            .settings_hotkey_enabled = true }));
    EXPECT_EQ(load_account_settings(account_id("u1")).value(),
        (AccountSettings {
            .filesystem_allowed_roots = { "/j" }, .filesystem_write_enabled = false, .bash_enabled = false }));
}

} // namespace
} // namespace zelvo::settings
