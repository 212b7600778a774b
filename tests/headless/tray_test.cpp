// The tray icon and the main window's menu bar in the real zelvo-headless: what they hold, and what each choice does,
// from the tray menu, the menu bar and its accelerators (the "click_menu" and "press_accelerator" control lines a
// user's clicks and keys would make).

#include "core/json.h"
#include "support/program/headless_program.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zelvo {
namespace {

using core::Json;
using test::Home;
using test::Program;

bool has_key(const Json& line, const char* key)
{
    return line.is_object() && line.contains(key);
}

void control(Program& program, Json message)
{
    program.child.write_line(message.dump());
}

Json click(std::string where, std::string item)
{
    const char* key = where == "zelvo-tray" ? "tray" : "window";
    return Json { { "control", "click_menu" }, { key, std::move(where) }, { "item", std::move(item) } };
}

Json press(std::string accelerator)
{
    return Json { { "control", "press_accelerator" }, { "window", "zelvo-window" },
        { "accelerator", std::move(accelerator) } };
}

// Both menus are built at start-up from the same five items: the tray menu without separators, the menu bar's one
// menu "Zelvo" in its own order with the accelerators; the light desktop gets the black silhouette.
TEST(Tray, StartUpBuildsTheTrayMenuAndTheMenuBar)
{
    Home home;
    Program program(home, true);
    program.start_up();
    auto tray = program.next([](const Json& line) { return has_key(line, "tray"); });
    auto bar = program.next([](const Json& line) { return has_key(line, "menu_bar"); });

    auto item = [](const char* id, const char* text) { return Json { { "id", id }, { "text", text } }; };
    auto with_keys = [&](const char* id, const char* text, const char* keys) {
        auto json = item(id, text);
        json["accelerator"] = keys;
        return json;
    };
    const Json separator = { { "separator", true } };
    EXPECT_EQ(tray["tray"],
        (Json { { "id", "zelvo-tray" }, { "image", "zelvo-tray-light" },
            { "menu",
                { item("show", "Show App"), with_keys("settings", "Settings", "Control+Comma"),
                    item("check-updates", "Check for Updates"), item("about", "About Zelvo"),
                    with_keys("quit", "Quit", "Control+Q") } } }));
    EXPECT_EQ(bar["menu_bar"],
        (Json { { "window", "zelvo-window" },
            { "menus",
                { { { "title", "Zelvo" },
                    { "items",
                        { item("about", "About Zelvo"), item("check-updates", "Check for Updates"), separator,
                            with_keys("settings", "Settings", "Control+Comma"), item("show", "Show App"), separator,
                            with_keys("quit", "Quit", "Control+Q") } } } } } }));

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
}

// Every item from the tray and from the menu bar, in one program outside test mode: what a user sees after each
// choice. The settings hot key is switched off first: the menus open the settings all the same.
TEST(Tray, EachChoiceHasItsEffect)
{
    // The update manifest's address is a closed loopback port: the start-up check fails silently and brings the
    // window up, a check from the menus reports the failure.
    Home home;
    Program program(home);
    program.start_up();
    auto main_window = [](const char* verb) {
        return
            [verb](const Json& line) { return line.value("window", "") == "zelvo-window" && line.value(verb, false); };
    };
    ASSERT_FALSE(program.next(main_window("shown")).is_null());
    Json device = { { "search_shortcut", "Ctrl+L" }, { "search_shortcut_enabled", true },
        { "launch_at_startup", false }, { "settings_hotkey_enabled", false } };
    ASSERT_EQ(program.call({ { "cmd", "save_app_settings" }, { "args", { { "settings", device } } } })["ok"], nullptr);

    // A dialog with this title, and with this message unless it is empty.
    auto dialog = [](std::string title, std::string message) {
        return [title, message](const Json& line) {
            return has_key(line, "dialog") && line["dialog"].value("title", "") == title
                && (message.empty() || line["dialog"].value("message", "") == message);
        };
    };
    auto overlay_shown = [](const Json& line) {
        return line.value("webview", "") == "settings-overlay" && line.value("shown", false);
    };
    struct Case {
        const char* name;
        Json before; // a user's step that makes the effect visible (null: none)
        Json choice;
        std::function<bool(const Json&)> effect;
        bool opens_settings { false };
    };
    const Case cases[] = {
        { "Show App from the tray brings the closed window back",
            Json { { "control", "close_window" }, { "window", "zelvo-window" } }, click("zelvo-tray", "show"),
            main_window("shown") },
        { "Show App from the menu bar", Json { { "control", "close_window" }, { "window", "zelvo-window" } },
            click("zelvo-window", "show"), main_window("shown") },
        { "Settings from the tray", nullptr, click("zelvo-tray", "settings"), overlay_shown, true },
        { "Settings from the menu bar", nullptr, click("zelvo-window", "settings"), overlay_shown, true },
        { "Settings through Ctrl+,", nullptr, press("Ctrl+,"), overlay_shown, true },
        { "About from the tray", nullptr, click("zelvo-tray", "about"), dialog("About Zelvo", "Version 0.5.11") },
        { "About from the menu bar", nullptr, click("zelvo-window", "about"), dialog("About Zelvo", "Version 0.5.11") },
        { "Check for Updates from the tray", nullptr, click("zelvo-tray", "check-updates"),
            dialog("Update failed", "") },
        { "Check for Updates from the menu bar", nullptr, click("zelvo-window", "check-updates"),
            dialog("Update failed", "") },
    };
    program.other_lines.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.before.is_null())
            control(program, c.before);
        control(program, c.choice);
        EXPECT_FALSE(program.next(c.effect).is_null());
        // Back to the main web view for the next case.
        if (c.opens_settings) {
            auto closed = program.call({ { "cmd", "close_settings_window" }, { "webview", "settings-overlay" },
                { "url", "zelvo://localhost/settings.html" } });
            EXPECT_EQ(closed.value("ok", Json(1)), nullptr) << closed.dump();
        }
        program.other_lines.clear();
    }

    // Items a menu does not hold, and a key no item takes, are no choice.
    control(program, click("zelvo-tray", "missing"));
    EXPECT_EQ(program.next([](const Json& line) { return has_key(line, "error"); })["error"],
        "invalid control message: the tray menu has no item \"missing\"");
    control(program, click("search", "quit"));
    EXPECT_EQ(program.next([](const Json& line) { return has_key(line, "error"); })["error"],
        "invalid control message: the window \"search\" has no menu bar");
    control(program, press("Ctrl+W"));
    EXPECT_EQ(program.call({ { "cmd", "is_account_signed_in" } })["ok"], false);

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
}

// Quit, from the tray, the menu bar or Ctrl+Q, ends the program with exit code 0 while its input is still open.
TEST(Tray, QuitEndsTheProgramWithExitCodeZero)
{
    for (const auto& choice : { click("zelvo-tray", "quit"), click("zelvo-window", "quit"), press("Ctrl+Q") }) {
        SCOPED_TRACE(choice.dump());
        Home home;
        Program program(home, true);
        program.start_up();
        control(program, choice);
        EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    }
}

} // namespace
} // namespace zelvo
