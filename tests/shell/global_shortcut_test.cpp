// Hot-key texts and the global-shortcut plug-in over the headless backend's hot keys.

#include "shell/plugins/global_shortcut.h"

#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "support/shell/live_app.h"

#include <variant>

#include <gtest/gtest.h>

namespace zelvo::shell {
namespace {

using core::Json;

TEST(GlobalShortcut, ParsesAcceleratorTexts)
{
    struct Case {
        const char* text;
        // The alternative is held as a fragment, since only a part of the error text is checked.
        std::variant<Shortcut, const char*> expected; // the hot key, or a part of the error text
    };
    // Modifier names are matched without regard to case, and Ctrl, Control and CommandOrControl
    // all read as Control. Key letters are upper-cased, modifier order does not matter, and keys
    // F1 to F24 are accepted. A modifier with no key after it is read as the key and rejected as
    // unknown.
    const Case cases[] = {
        { "Ctrl+L", Shortcut { Shortcut::Control, "L" } },
        { "Control+L", Shortcut { Shortcut::Control, "L" } },
        { "ctrl+l", Shortcut { Shortcut::Control, "L" } },
        { "CommandOrControl+Shift+Space", Shortcut { Shortcut::Control | Shortcut::Shift, "Space" } },
        { "Alt+F4", Shortcut { Shortcut::Alt, "F4" } },
        { "Super+F24", Shortcut { Shortcut::Super, "F24" } },
        { "Shift+Ctrl+1", Shortcut { Shortcut::Control | Shortcut::Shift, "1" } },
        { "Hyper+L", "unknown modifier \"Hyper\"" },
        { "Ctrl+", "empty part" },
        { "Ctrl", "unknown key \"Ctrl\"" },
        { "F25", "unknown key \"F25\"" },
        { "Ctrl+F0", "unknown key \"F0\"" },
        { "", "empty shortcut" },
    };
    for (const auto& c : cases) {
        auto parsed = parse_shortcut(c.text);
        if (auto* expected = std::get_if<Shortcut>(&c.expected)) {
            ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
            EXPECT_EQ(*parsed, *expected) << c.text << " read as " << parsed->to_string();
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text << " read as " << parsed->to_string();
            EXPECT_NE(parsed.error().text().find(std::get<const char*>(c.expected)), std::string::npos)
                << c.text << ": " << parsed.error().text();
        }
    }
    EXPECT_EQ(parse_shortcut("Ctrl+L"), parse_shortcut("Control+L"));
    // to_string writes canonical names, so the CommandOrControl alias comes back as Control.
    EXPECT_EQ(parse_shortcut("CommandOrControl+Shift+Space")->to_string(), "Control+Shift+Space");
}

TEST(GlobalShortcut, DoesNotStartWhereHotKeysCannotWork)
{
    Builder builder;
    // The handler is null here, because the start is expected to fail before any hot key exists.
    builder.plugin(std::make_shared<GlobalShortcutPlugin>(nullptr));
    headless::Options options;
    // This option makes the headless backend report that hot keys cannot work. The build must then
    // fail with that exact text instead of starting without shortcuts.
    options.shortcuts_unavailable = true;
    auto built = builder.build(test::config_granting({}), headless::make_backend(options));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text(), "global shortcuts are not running on this system");
}

TEST(GlobalShortcut, PageCommandsRegisterAllOrNoneAndPressesReachTheHandler)
{
    std::vector<std::string> pressed;
    // Each press and release reaches the handler as the canonical hot-key text followed by " down"
    // or " up".
    auto plugin = std::make_shared<GlobalShortcutPlugin>([&](const Shortcut& shortcut, ShortcutState state) {
        pressed.push_back(shortcut.to_string() + (state == ShortcutState::Pressed ? " down" : " up"));
    });
    auto config = test::config_granting({ "global-shortcut.register", "global-shortcut.unregister",
        "global-shortcut.is_registered", "global-shortcut.register_all", "global-shortcut.unregister_all" });
    // The backend refuses Control+Shift+K, which makes call 3's list fail partway.
    test::LiveApp live(
        { .config = std::move(config), .plugins = { plugin }, .refused_shortcuts = { "Control+Shift+K" } });
    // Call 2 asks with an alias and still matches call 1's hot key after parsing. The line without
    // an id is a backend control that presses the hot key and gets no reply. Call 6 repeats call
    // 1's hot key in another spelling. Call 11 removes everything left, including call 1's hot
    // key.
    live.write_input(R"({"id":1,"cmd":"global-shortcut.register","args":{"shortcut":"CommandOrControl+Shift+Space"}}
{"id":2,"cmd":"global-shortcut.is_registered","args":{"shortcut":"Ctrl+Shift+Space"}}
{"control":"press_shortcut","shortcut":"Control+Shift+Space"}
{"id":3,"cmd":"global-shortcut.register","args":{"shortcut":["Alt+J","Ctrl+Shift+K"]}}
{"id":4,"cmd":"global-shortcut.is_registered","args":{"shortcut":"Alt+J"}}
{"id":5,"cmd":"global-shortcut.register","args":{"shortcut":"Ctrl+Space"}}
{"id":6,"cmd":"global-shortcut.register","args":{"shortcut":"Ctrl+Shift+Space"}}
{"id":7,"cmd":"global-shortcut.register","args":{"shortcut":"Hyper+X"}}
{"id":8,"cmd":"global-shortcut.unregister","args":{"shortcut":"Ctrl+Space"}}
{"id":9,"cmd":"global-shortcut.is_registered","args":{"shortcut":"Ctrl+Space"}}
{"id":10,"cmd":"global-shortcut.register_all","args":{"shortcuts":["Alt+1","Alt+2"]}}
{"id":11,"cmd":"global-shortcut.unregister_all"}
{"id":12,"cmd":"global-shortcut.is_registered","args":{"shortcut":"Alt+2"}}
{"id":13,"cmd":"global-shortcut.is_registered","args":{}}
)");
    ASSERT_EQ(live.finish(), std::optional<int>(0));
    auto ok = [&](int id) { return live.reply(id).value_or(Json())["ok"]; };
    auto error = [&](int id) { return live.reply(id).value_or(Json()).value("error", std::string()); };

    EXPECT_EQ(ok(1), Json());
    EXPECT_EQ(ok(2), true);
    EXPECT_EQ(pressed, (std::vector<std::string> { "Control+Shift+Space down", "Control+Shift+Space up" }));
    EXPECT_NE(error(3).find("Control+Shift+K"), std::string::npos) << error(3);
    // Alt+J came before the refused hot key in call 3, yet it was not kept, because the list is
    // registered all or none.
    EXPECT_EQ(ok(4), false) << "a list is registered all or none";
    EXPECT_EQ(ok(5), Json());
    EXPECT_NE(error(6).find("already registered"), std::string::npos) << error(6);
    EXPECT_NE(error(7).find("unknown modifier"), std::string::npos) << error(7);
    EXPECT_EQ(ok(8), Json());
    EXPECT_EQ(ok(9), false);
    EXPECT_EQ(ok(10), Json());
    EXPECT_EQ(ok(11), Json());
    EXPECT_EQ(ok(12), false) << "unregister_all leaves none of the plug-in's hot keys";
    EXPECT_NE(error(13).find("missing \"shortcut\""), std::string::npos) << error(13);
    // The plug-in's own state agrees with the page: call 11 removed the hot key that call 1
    // registered.
    EXPECT_FALSE(plugin->is_registered(*parse_shortcut("Ctrl+Shift+Space")));
}

} // namespace
} // namespace zelvo::shell
