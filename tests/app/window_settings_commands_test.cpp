// The quick-ask, settings-overlay, notification-settings, settings and feature-flag rows of the command table,
// called through the dispatcher as the pages call them, on a headless application whose loop runs.

#include "account/account_id.h"
#include "account/active_account.h"
#include "app/dispatch.h"
#include "app_config/embedded.h"
#include "core/build_info.h"
#include "core/url.h"
#include "feature_flags/desktop_feature_flags.h"
#include "main_window/main_window.h"
#include "quick_ask/pending.h"
#include "quick_ask/window.h"
#include "settings/pending_tab.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/global_shortcut.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "tools/assembly/connector_set.h"
#include "tools/registry/tool_registry.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvo::app {
namespace {

using core::Json;

// These callers are local pages: the main web view, the settings overlay within the main window,
// and the quick-ask window. The commands below accept or refuse a call by these identities.
const shell::CallerIdentity kMain = test::local_caller("zelvo-window", "zelvo-window");
const shell::CallerIdentity kOverlay = test::local_caller("settings-overlay", "zelvo-window");
const shell::CallerIdentity kSearch = test::local_caller("search", "search");

// The managed state and plug-ins the set-up routine makes for these commands, the main window on its sign-in
// page and the quick-ask window.
struct BridgeApp {
    // Managed state is registered first. The plug-ins and both windows are then made on the main
    // loop, each step only if the one before it succeeded, so has_value is false when any step
    // fails.
    BridgeApp()
    {
        auto& app = live.app();
        // Holds the query that inject_search stores and take_quick_ask hands out.
        app.manage(std::make_shared<quick_ask::PendingQuickAsk>());
        // The tab and active account are members as well as managed state, so tests can set the
        // pending tab and switch accounts directly.
        app.manage(tab);
        app.manage(active);
        app.manage(std::make_shared<feature_flags::DesktopFeatureFlags>());
        // The same registry is managed on its own and also handed to the ConnectorSet, together
        // with the active account.
        auto registry = std::make_shared<tools::ToolRegistry>();
        app.manage(registry);
        app.manage(std::make_shared<tools::assembly::ConnectorSet>(active, registry));
        EXPECT_TRUE(live.on_main([&] {
                            return app.register_plugin(std::make_shared<shell::AutostartPlugin>())
                                .and_then([&] {
                                    // The shortcut callback does nothing, so a shortcut press has
                                    // no effect in these tests.
                                    return app.register_plugin(std::make_shared<shell::GlobalShortcutPlugin>(
                                        [](const shell::Shortcut&, shell::ShortcutState) {}));
                                })
                                .and_then([&] { return main_window::create_main_window(app, {}).map([](auto) {}); })
                                .and_then([&] { return quick_ask::show_quick_ask_window(app); });
                        })
                        .has_value());
    }

    // The reply text: the JSON of a success, "error: <text>" for a failure.
    std::string call(std::string command, Json args, const shell::CallerIdentity& from = kMain)
    {
        // The command goes through handle_invoke, as a page call from the given caller.
        auto outcome = live.call_json(std::move(command), std::move(args), from);
        // The command must be one the table knows, and it must reply exactly once. A handler that
        // replies twice or never fails here.
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.replies_in_all, 1u);
        // Failures get an "error: " prefix, so one string comparison checks both the outcome and
        // its text.
        return outcome.reply.ok ? outcome.reply.payload : "error: " + outcome.reply.payload;
    }

    // Returns the log lines recorded after the first `since` ones, to check what a command did to
    // windows and web views. `since` must not exceed the current count.
    std::vector<Json> new_lines(std::size_t since)
    {
        auto lines = live.lines();
        return std::vector<Json>(lines.begin() + static_cast<std::ptrdiff_t>(since), lines.end());
    }

    // Members are built in declaration order. The temporary folder and xdg exist before env sets
    // XDG_CONFIG_HOME, which happens before live starts the app; on destruction, live goes first,
    // then env restores the variable.
    test::TempDir root;
    std::string xdg = (root / "config").string();
    test::ScopedEnv env { "XDG_CONFIG_HOME", xdg.c_str() };
    // The main window needs the local pages' bridge scripts.
    test::LiveApp live { test::LiveAppOptions { .config =
                                                    [] {
                                                        // The test config is given the build's embedded
                                                        // assets. Without them create_main_window fails, as
                                                        // the next test shows.
                                                        auto config = test::test_app_config();
                                                        config.assets
                                                            = shell::EmbeddedAssets(app_config::embedded_files());
                                                        return config;
                                                    }(),
        .invoke_handler = handle_invoke } };
    std::shared_ptr<settings::PendingSettingsTab> tab = std::make_shared<settings::PendingSettingsTab>();
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
};

// A build whose local pages lack a bridge script makes no main window: the set-up routine then fails the start.
TEST(MainWindow, AMissingBridgeScriptStopsItsCreation)
{
    // A LiveApp with default options has no bridge script among its assets.
    test::LiveApp live;
    auto made = live.on_main([&] { return main_window::create_main_window(live.app(), {}); });
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), "the bridge script /scripts/connectors.js is missing");
    // A failed creation leaves no main window behind.
    EXPECT_EQ(live.app().window("zelvo-window"), nullptr);
}

TEST(WindowCommands, QuickAskFromTheSearchWindowToTheMainWebview)
{
    BridgeApp app;
    // While the main web view is still on its sign-in page, a quick ask is refused even from the
    // right window.
    EXPECT_EQ(app.call("inject_search", { { "query", "weather" } }, kSearch), "error: Sign in to Zelvo first");
    ASSERT_TRUE(app.live
                    .on_main([&] {
                        // Navigating the main web view to the web app's root is what later calls
                        // treat as signed in.
                        return app.live.app().webview("zelvo-window")->navigate(std::string(build::kZelvoUrl) + "/");
                    })
                    .has_value());
    // With sign-in done, only the quick-ask window may ask.
    EXPECT_EQ(app.call("inject_search", { { "query", "weather" } }, kOverlay),
        "error: Quick ask is only available from the quick-ask window");
    // A query of ASCII spaces and an ideographic space is empty after trimming.
    EXPECT_EQ(app.call("inject_search", { { "query", " \u3000 " } }, kSearch), "error: Nothing to ask");
    EXPECT_EQ(app.call("inject_search", { { "query", " weather in Oslo " } }, kSearch), "null");

    // The main web view's new URL carries exactly one query pair, whose value is the nonce needed
    // to take the query.
    auto url = app.live.on_main([&] { return app.live.app().webview("zelvo-window")->url(); }).value();
    auto pairs = core::form_query_pairs(core::parse_absolute_url(url).value());
    ASSERT_EQ(pairs.size(), 1u);
    const auto& nonce = pairs[0].second;
    EXPECT_EQ(app.call("take_quick_ask", { { "nonce", nonce } }, kSearch),
        "error: Quick ask is only available to the main window");
    // A wrong nonce gets null, not an error, and leaves the pending query in place.
    EXPECT_EQ(app.call("take_quick_ask", { { "nonce", "x" } }), "null");
    EXPECT_EQ(app.call("take_quick_ask", { { "nonce", nonce } }), "\"weather in Oslo\"");
    // The query can be taken once. A second take with the same nonce gets null.
    EXPECT_EQ(app.call("take_quick_ask", { { "nonce", nonce } }), "null");

    auto before = app.live.lines().size();
    EXPECT_EQ(app.call("hide_search", Json::object(), kSearch), "null");
    // Hiding the search window logs exactly one line, for that window.
    EXPECT_EQ(app.new_lines(before), (std::vector<Json> { { { "window", "search" }, { "hidden", true } } }));
}

TEST(WindowCommands, TheSettingsOverlayClosesAndItsTabIsTakenOnce)
{
    BridgeApp app;
    // Never created: the main webview is shown and focused all the same.
    auto before = app.live.lines().size();
    // Even when no overlay exists, closing it still shows and focuses the main web view.
    EXPECT_EQ(app.call("close_settings_window", Json::object(), kOverlay), "null");
    EXPECT_EQ(app.new_lines(before),
        (std::vector<Json> { { { "webview", "zelvo-window" }, { "shown", true } },
            { { "webview", "zelvo-window" }, { "focused", true } } }));

    ASSERT_TRUE(app.live.on_main([&] { return main_window::show_settings_overlay(app.live.app(), {}); }).has_value());
    before = app.live.lines().size();
    EXPECT_EQ(app.call("close_settings_window", Json::object(), kOverlay), "null");
    // With the overlay shown, it is hidden first, then the main web view is shown and focused, in
    // that order.
    EXPECT_EQ(app.new_lines(before),
        (std::vector<Json> { { { "webview", "settings-overlay" }, { "hidden", true } },
            { { "webview", "zelvo-window" }, { "shown", true } },
            { { "webview", "zelvo-window" }, { "focused", true } } }));

    // With no tab pending, the reply is null.
    EXPECT_EQ(app.call("take_pending_settings_tab", Json::object(), kOverlay), "null");
    app.tab->set("connectors");
    EXPECT_EQ(app.call("take_pending_settings_tab", Json::object(), kOverlay), "\"connectors\"");
    // A pending tab is handed out once, then cleared.
    EXPECT_EQ(app.call("take_pending_settings_tab", Json::object(), kOverlay), "null");
}

TEST(WindowCommands, NotificationSettingsOpenForTheMainWebviewOnly)
{
    BridgeApp app;
    auto before = app.live.lines().size();
    EXPECT_EQ(app.call("desktop_notification_open_settings", Json::object(), kOverlay),
        "error: notifications require the main webview");
    EXPECT_EQ(app.call("desktop_notification_open_settings", Json::object(), kSearch),
        "error: notifications require the main webview");
    // Refused calls launch nothing.
    EXPECT_EQ(app.new_lines(before), std::vector<Json> {});
    EXPECT_EQ(app.call("desktop_notification_open_settings", Json::object()), "null");
    // A call from the main web view logs exactly one launch of the notification settings.
    EXPECT_EQ(app.new_lines(before), (std::vector<Json> { { { "launch", "notification-settings" } } }));
}

TEST(SettingsCommands, SavedSettingsReadBackThroughTheBridge)
{
    BridgeApp app;
    // Account u1 is made active before any settings are read or saved.
    account::switch_active_account(*app.active, account::validate_account_id("u1").value());
    // The defaults, before anything has been saved.
    EXPECT_EQ(app.call("get_app_settings", Json::object(), kOverlay),
        R"({"search_shortcut":"Ctrl+L","search_shortcut_enabled":true,"launch_at_startup":false,)"
        R"("filesystem_allowed_roots":[],"filesystem_write_enabled":false,"bash_enabled":false,)"
        R"("settings_hotkey_enabled":true})");
    // The unknown member is ignored. The switches left out are given defaults on save, so they
    // come back in the read below.
    auto settings = Json::parse(R"({"search_shortcut": "Alt+Space", "launch_at_startup": false,
        "filesystem_allowed_roots": ["/nowhere/at/all"], "bash_enabled": true, "unknown": 1})");
    EXPECT_EQ(app.call("save_app_settings", { { "settings", settings } }, kOverlay), "null");
    // The missing switches took their defaults; the folder that does not exist is stored unchanged.
    EXPECT_EQ(app.call("get_app_settings", Json::object(), kOverlay),
        R"({"search_shortcut":"Alt+Space","search_shortcut_enabled":true,"launch_at_startup":false,)"
        R"("filesystem_allowed_roots":["/nowhere/at/all"],"filesystem_write_enabled":false,"bash_enabled":true,)"
        R"("settings_hotkey_enabled":true})");
    // launch_at_startup is required. Leaving it out fails argument parsing, with an error naming
    // both the command and the argument.
    EXPECT_EQ(app.call("save_app_settings", { { "settings", { { "search_shortcut", "Ctrl+Nope" } } } }, kOverlay),
        "error: command save_app_settings: invalid argument settings: missing member `launch_at_startup`");
}

TEST(FeatureFlagCommands, ReportedByTheMainWebviewAndReadByAll)
{
    BridgeApp app;
    // Before any report, the flag reads as false.
    EXPECT_EQ(app.call("get_desktop_feature_flags", Json::object(), kOverlay), R"({"experimentalConnectors":false})");
    // Any caller may read the flags, but only the main web view may set them.
    EXPECT_EQ(app.call("set_desktop_feature_flags", { { "flags", { { "experimentalConnectors", true } } } }, kOverlay),
        "error: only the main webview may report feature flags");
    EXPECT_EQ(app.call("set_desktop_feature_flags", { { "flags", { { "experimentalConnectors", true } } } }), "null");
    // The overlay reads what the main web view reported.
    EXPECT_EQ(app.call("get_desktop_feature_flags", Json::object(), kOverlay), R"({"experimentalConnectors":true})");
    // A flags object without the member counts as false.
    EXPECT_EQ(app.call("set_desktop_feature_flags", { { "flags", Json::object() } }), "null");
    EXPECT_EQ(app.call("get_desktop_feature_flags", Json::object()), R"({"experimentalConnectors":false})");
}

} // namespace
} // namespace zelvo::app
