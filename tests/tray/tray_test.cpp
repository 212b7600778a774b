// The tray's building and its theme on a live headless shell: the image chosen for the window's theme at start-up,
// the swap on a theme change, and a missing main window failing the build before anything is made.

#include "shell/window_labels.h"
#include "support/shell/live_app.h"
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::tray {
namespace {

using core::Json;

TrayActions no_actions()
{
    return TrayActions {
        .show_main_window = [] { return Result<void> {}; },
        .show_settings = [] { return Result<void> {}; },
        .check_for_updates = [] {},
    };
}

std::vector<std::string> tray_images(const test::LiveApp& live)
{
    std::vector<std::string> images;
    for (const auto& line : live.lines_with("tray"))
        images.push_back(line["tray"].value("image", ""));
    return images;
}

TEST(TrayIcon, TheImageFollowsTheWindowTheme)
{
    struct Case {
        bool dark_at_start;
        std::vector<std::string> images; // at start, then after the theme turned
    };
    const Case cases[] = {
        { true, { "zelvo-tray-dark", "zelvo-tray-light" } },
        { false, { "zelvo-tray-light", "zelvo-tray-dark" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dark_at_start ? "dark at start" : "light at start");
        test::LiveApp live({ .webviews = { { std::string(shell::kMainWindowLabel) } } });
        auto built = live.on_main([&] { return build_tray(live.app(), c.dark_at_start, no_actions()); });
        ASSERT_TRUE(built) << built.error().text();
        auto followed = live.on_main([&] { return follow_theme(live.app(), !c.dark_at_start); });
        ASSERT_TRUE(followed) << followed.error().text();
        live.finish();
        EXPECT_EQ(tray_images(live), c.images);
        EXPECT_EQ(live.lines_with("menu_bar").size(), 1u);
    }
}

// Without the main window the build fails with the window-not-found error and makes neither menu nor icon; the
// theme then has no icon to re-colour.
TEST(TrayIcon, WithoutTheMainWindowNothingIsBuilt)
{
    test::LiveApp live;
    auto built = live.on_main([&] { return build_tray(live.app(), false, no_actions()); });
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), "window not found: zelvo-window");
    auto followed = live.on_main([&] { return follow_theme(live.app(), true); });
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().text(), "no tray icon zelvo-tray");
    live.finish();
    EXPECT_TRUE(live.lines_with("tray").empty());
    EXPECT_TRUE(live.lines_with("menu_bar").empty());
}

} // namespace
} // namespace zelvo::tray
