// The main window, its navigation policy, the link prompt and the settings overlay in the real zelvo-headless:
// navigations are written as the "navigate" and "open_window" control lines a page's clicks and scripts would make.

#include "core/json.h"
#include "support/program/headless_program.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvo {
namespace {

using core::Json;
using test::Home;
using test::is_dialog;
using test::Program;

constexpr const char* kWebApp = "https://zelvo.korvan.com";
constexpr const char* kLogin = "zelvo://localhost/login.html";

// The line that reports `key` of the main web view with `value`.
std::function<bool(const Json&)> view_line(std::string key, std::string value, std::string view = "zelvo-window")
{
    return [key = std::move(key), value = std::move(value), view = std::move(view)](
               const Json& line) { return line.value("webview", "") == view && line.value(key, Json()) == value; };
}

void navigate(Program& program, const std::string& url, bool gesture, bool main_frame = true)
{
    program.child.write_line(Json { { "control", "navigate" }, { "url", url }, { "user_gesture", gesture },
        { "main_frame",
            main_frame } }.dump());
}

// At start the sign-in page is remembered and the web application loaded after it; inside its origin the view
// moves freely; "/guest" ends the session and brings back the sign-in page, which then stays.
TEST(MainWindow, SignInPageLoadsTheWebAppAndASessionEndReturnsToIt)
{
    Home home;
    Program program(home);
    program.start_up();
    EXPECT_FALSE(program.next(view_line("navigated", kLogin)).is_null());
    EXPECT_FALSE(program.next(view_line("navigated", kWebApp)).is_null());

    navigate(program, std::string(kWebApp) + "/u/0/chat/1", false);
    EXPECT_FALSE(program.next(view_line("navigated", std::string(kWebApp) + "/u/0/chat/1")).is_null());

    navigate(program, std::string(kWebApp) + "/guestbook", true);
    EXPECT_FALSE(program.next(view_line("refused", std::string(kWebApp) + "/guestbook")).is_null());
    EXPECT_FALSE(program.next(view_line("navigated", kLogin)).is_null());
    EXPECT_EQ(program.call({ { "cmd", "is_account_signed_in" } })["ok"], false);

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    auto log = program.child.stderr_text();
    EXPECT_NE(log.find("sign-in page is at zelvo://localhost/login.html"), std::string::npos) << log;
    EXPECT_NE(log.find("session ended at /guestbook, returning to sign-in"), std::string::npos) << log;
    // The return to the sign-in page did not load the web application a second time.
    EXPECT_EQ(log.find("sign-in page is at", log.find("sign-in page is at") + 1), std::string::npos) << log;
}

// A link click to another site asks first; "Open" hands the exact URL to the browser, "Cancel" logs the scheme and
// host only. The maker's own links open at once.
TEST(MainWindow, OutsideLinksGoThroughTheLinkPrompt)
{
    Home home;
    Program program(home, false, {}, { { "ZELVO_HEADLESS_DIALOG_ANSWERS", "yes,no" } });
    program.start_up();
    program.next(view_line("navigated", kWebApp));

    const std::string link = "https://example.org/a/b?secret=1#frag";
    navigate(program, link, true);
    auto dialog = program.next(is_dialog);
    EXPECT_EQ(dialog["dialog"]["title"], "Open link in your browser?");
    EXPECT_EQ(dialog["dialog"]["message"], "This link goes to example.org, outside Korvan.\n\n" + link);
    EXPECT_EQ(dialog["dialog"]["buttons"], (Json { "Open", "Cancel" }));
    EXPECT_EQ(dialog["dialog"]["branded"], true);
    EXPECT_EQ(program.next([](const Json& line) { return line.contains("open_browser"); })["open_browser"], link);

    // window.open of another site: the same prompt, answered "Cancel" this time.
    program.child.write_line(Json { { "control", "open_window" }, { "url", "http://other.example/x" } }.dump());
    EXPECT_EQ(program.next(is_dialog)["dialog"]["title"], "Open link in your browser?");

    // The maker's domain: no prompt.
    navigate(program, "https://docs.korvan.com/help", true);
    EXPECT_EQ(program.next([](const Json& line) { return line.contains("open_browser"); })["open_browser"],
        "https://docs.korvan.com/help");

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    auto log = program.child.stderr_text();
    EXPECT_NE(log.find("did not open http://other.example"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret=1"), std::string::npos) << log;
}

// Script-driven navigations are decided at the response: a frame's document loads, the top frame's is refused
// with the policy's effect; a refused scheme only logs.
TEST(MainWindow, FramesAreNotGovernedAndScriptNavigationsAreRefusedAtTheResponse)
{
    Home home;
    Program program(home, false, {}, { { "ZELVO_HEADLESS_DIALOG_ANSWERS", "no" } });
    program.start_up();
    program.next(view_line("navigated", kWebApp));

    navigate(program, "https://maps.example/embed", false, false);
    EXPECT_FALSE(program.next(view_line("frame_loaded", "https://maps.example/embed")).is_null());

    navigate(program, "https://example.org/script", false, true);
    EXPECT_FALSE(program.next(view_line("refused", "https://example.org/script")).is_null());
    EXPECT_EQ(program.next(is_dialog)["dialog"]["title"], "Open link in your browser?");

    navigate(program, "mailto:someone@example.com", true);
    EXPECT_FALSE(program.next(view_line("refused", "mailto:someone@example.com")).is_null());

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    EXPECT_NE(program.child.stderr_text().find("refused mailto"), std::string::npos);
}

// The local pages load only as a web view's top document: in a frame of any view, the main view's or quick ask's
// (which has no navigation hooks of its own), their response is refused, while the main view still navigates to
// one itself.
TEST(MainWindow, LocalPagesNeverLoadInAFrame)
{
    Home home;
    Program program(home, false, {}, { { "ZELVO_HEADLESS_PREPARE_QUICK_ASK", "1" } });
    program.start_up();
    program.next(view_line("navigated", kWebApp));
    program.next(view_line("navigated", "zelvo://localhost/search.html", "search"));
    program.other_lines.clear();
    struct Case {
        const char* view;
        const char* url;
        bool main_frame;
        const char* outcome; // the line's key
    };
    const Case cases[] = {
        { "zelvo-window", "zelvo://localhost/settings.html", false, "refused" },
        { "zelvo-window", "zelvo://localhost/search.html", false, "refused" },
        { "search", "zelvo://localhost/settings.html", false, "refused" },
        { "zelvo-window", "https://maps.example/embed", false, "frame_loaded" },
        { "zelvo-window", "zelvo://localhost/settings.html", true, "navigated" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.view) + " " + c.url + (c.main_frame ? " (top frame)" : " (frame)"));
        program.child.write_line(Json { { "control", "navigate" }, { "webview", c.view }, { "url", c.url },
            { "main_frame",
                c.main_frame } }.dump());
        auto line = program.next([&](const Json& line) {
            return line.value("webview", "") == c.view
                && (line.contains("refused") || line.contains("frame_loaded") || line.contains("navigated"));
        });
        EXPECT_EQ(line, (Json { { "webview", c.view }, { c.outcome, c.url } }));
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// Closing the main window hides it; the program lives on and shows it again.
TEST(MainWindow, ClosingHidesTheWindow)
{
    Home home;
    Program program(home, true);
    program.start_up();
    program.child.write_line(Json { { "control", "close_window" }, { "window", "zelvo-window" } }.dump());
    EXPECT_EQ(program.next([](const Json& line) { return line.value("window", "") == "zelvo-window"; }),
        (Json { { "window", "zelvo-window" }, { "hidden", true } }));
    // Still there: a command that needs the main web view finds it.
    EXPECT_EQ(program.call({ { "cmd", "close_settings_window" } })["ok"], nullptr);
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    for (const auto& line : program.other_lines)
        EXPECT_FALSE(line.contains("closed")) << line.dump();
}

// The web application opens the settings overlay at a connector's tab: the overlay is created over the main web
// view, which is hidden, the tab waits for the page and the event is sent.
TEST(MainWindow, TheSettingsOverlayOpensAtTheRequestedTab)
{
    Home home;
    Program program(home, true);
    program.start_up();
    auto reply = program.call(
        { { "cmd", "open_settings_window" }, { "args", { { "source", "app-ui" }, { "tab", "connectors/filesystem" } } },
            { "url", std::string(kWebApp) + "/" } });
    EXPECT_EQ(reply["ok"], nullptr) << reply.dump();
    auto seen = [&](const Json& wanted) {
        for (const auto& line : program.other_lines)
            if (line == wanted)
                return true;
        return false;
    };
    EXPECT_TRUE(seen({ { "webview", "settings-overlay" }, { "created", "zelvo://localhost/settings.html" } }));
    EXPECT_TRUE(seen({ { "webview", "zelvo-window" }, { "hidden", true } }));
    EXPECT_TRUE(seen({ { "webview", "settings-overlay" }, { "shown", true } }));
    EXPECT_TRUE(seen({ { "webview", "settings-overlay" }, { "focused", true } }));
    EXPECT_EQ(program.next_event("settings:show-tab")["payload"], "connectors/filesystem");
    EXPECT_EQ(program.call({ { "cmd", "take_pending_settings_tab" }, { "webview", "settings-overlay" } })["ok"],
        "connectors/filesystem");

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// Ctrl+, in the web application opens the overlay only while the device settings allow the settings hot key.
TEST(MainWindow, TheSettingsHotKeyFollowsTheDeviceSetting)
{
    Home home;
    Program program(home, true);
    program.start_up();
    auto save = [&](bool enabled) {
        Json settings = {
            { "search_shortcut", "Ctrl+L" },
            { "search_shortcut_enabled", true },
            { "launch_at_startup", false },
            { "settings_hotkey_enabled", enabled },
        };
        return program.call({ { "cmd", "save_app_settings" }, { "args", { { "settings", settings } } } });
    };
    auto overlay_created = [&] {
        for (const auto& line : program.other_lines)
            if (line.value("webview", "") == "settings-overlay" && line.contains("created"))
                return true;
        return false;
    };
    const Json hotkey = { { "cmd", "open_settings_window" }, { "args", { { "source", "hotkey" } } },
        { "url", std::string(kWebApp) + "/" } };

    ASSERT_EQ(save(false)["ok"], nullptr);
    program.other_lines.clear();
    EXPECT_EQ(program.call(hotkey)["ok"], nullptr);
    EXPECT_FALSE(overlay_created());

    ASSERT_EQ(save(true)["ok"], nullptr);
    EXPECT_EQ(program.call(hotkey)["ok"], nullptr);
    EXPECT_TRUE(overlay_created());
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// The quick-ask hot key places the window at the bottom centre of the monitor under the pointer, made once and
// then shown again; Enter in it hands the question to the main web view.
TEST(QuickAsk, TheHotKeyOpensTheWindowOnThePointersMonitor)
{
    Home home;
    Program program(home, false, {}, { { "ZELVO_HEADLESS_MONITORS", "0,0,1920,1080;1920,0,2560,1440" } });
    program.start_up();
    program.next(view_line("navigated", kWebApp));
    auto moved = [&] {
        return program.next(
            [](const Json& line) { return line.value("window", "") == "search" && line.contains("moved"); })["moved"];
    };
    auto press = [&](int x, int y) {
        program.child.write_line(Json { { "control", "pointer" }, { "x", x }, { "y", y } }.dump());
        program.child.write_line(Json { { "control", "press_shortcut" }, { "shortcut", "Control+L" } }.dump());
    };

    press(2000, 100);
    EXPECT_FALSE(program.next(view_line("created", "zelvo://localhost/search.html", "search")).is_null());
    EXPECT_EQ(moved(), (Json { 1920 + (2560 - 600) / 2, 1440 - 102 - 20 }));

    press(5, 5);
    EXPECT_FALSE(program.next(view_line("script", "window.__zelvoRevealSearch?.()", "search")).is_null());
    EXPECT_EQ(moved(), (Json { (1920 - 600) / 2, 1080 - 102 - 20 }));

    auto asked = program.call({ { "cmd", "inject_search" }, { "args", { { "query", " weather " } } },
        { "webview", "search" }, { "url", "zelvo://localhost/search.html" } });
    EXPECT_EQ(asked["ok"], nullptr) << asked.dump();
    auto navigated = program.next([](const Json& line) {
        return line.value("webview", "") == "zelvo-window"
            && line.value("navigated", "").find("quickask=") != std::string::npos;
    });
    EXPECT_EQ(navigated["navigated"].get<std::string>().rfind(std::string(kWebApp) + "/?quickask=", 0), 0u)
        << navigated.dump();
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// Prepared quick ask (as the GTK program does it): the window is made hidden once the web application has loaded,
// never over the sign-in page alone, and the first press then only shows it and reveals the field.
TEST(QuickAsk, PreparedOnceTheWebAppLoadedTheFirstPressOnlyShowsIt)
{
    Home home;
    Program program(home, false, {}, { { "ZELVO_HEADLESS_PREPARE_QUICK_ASK", "1" } });
    program.start_up();
    EXPECT_FALSE(program.next(view_line("navigated", kLogin)).is_null());
    auto created
        = [](const Json& line) { return line.value("window", "") == "search" && line.value("created", false) == true; };
    // Nothing of quick ask comes before the web application's page.
    auto web_app
        = program.next([&](const Json& line) { return created(line) || view_line("navigated", kWebApp)(line); });
    EXPECT_EQ(web_app.value("navigated", ""), kWebApp) << web_app.dump();
    EXPECT_FALSE(program.next(created).is_null());
    EXPECT_FALSE(program.next(view_line("created", "zelvo://localhost/search.html", "search")).is_null());
    // Its page loads hidden (the "prepared" log line waits for it).
    EXPECT_FALSE(program.next(view_line("navigated", "zelvo://localhost/search.html", "search")).is_null());

    // A later page of the web application prepares nothing more; the press shows the prepared window.
    navigate(program, std::string(kWebApp) + "/u/0/chat/1", false);
    program.child.write_line(Json { { "control", "press_shortcut" }, { "shortcut", "Control+L" } }.dump());
    auto shown = program.next([&](const Json& line) {
        return created(line) || (line.value("window", "") == "search" && line.contains("shown"));
    });
    EXPECT_TRUE(shown.contains("shown")) << shown.dump();
    EXPECT_FALSE(program.next(view_line("script", "window.__zelvoRevealSearch?.()", "search")).is_null());
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    EXPECT_NE(program.child.stderr_text().find("quick-ask window prepared"), std::string::npos);
}

} // namespace
} // namespace zelvo
