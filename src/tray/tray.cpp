/*
 * Builds the main window's menu bar and the tray icon from one set of items, and sends every
 * choice from either menu to handle_menu_event, which matches the item id against the ids in
 * Items. build_tray checks that the main window exists before it sets any menu, then installs the
 * menu handler last. The handler holds its own copies of the app and the actions. follow_theme
 * later swaps only the icon's image, finding the icon by kTrayId.
 */
#include "tray/tray.h"

#include "core/log.h"
#include "dialog/dialog.h"
#include "shell/backend.h"
#include "shell/window_labels.h"
#include "tray/tray_images.h"

namespace zelvo::tray {

namespace {

using shell::MenuItem;

// The five items, each made once and placed in both menus.
struct Items {
    // These ids are the exact strings handle_menu_event compares against; renaming one here
    // without changing it there makes the item do nothing.
    MenuItem show { "show", "Show App", std::nullopt };
    MenuItem settings { "settings", "Settings", shell::Shortcut { shell::Shortcut::Control, "Comma" } };
    MenuItem check_updates { "check-updates", "Check for Updates", std::nullopt };
    MenuItem about { "about", "About Zelvo", std::nullopt };
    MenuItem quit { "quit", "Quit", shell::Shortcut { shell::Shortcut::Control, "Q" } };
};

// An item given no values, placed between the groups of the menu bar's menu.
const MenuItem kSeparator {};

// Both the image's name and its PNG bytes follow `dark`, so build_tray and follow_theme pick the
// same pair for the same theme.
shell::TrayImage image_for(bool dark)
{
    return shell::TrayImage {
        .name = dark ? "zelvo-tray-dark" : "zelvo-tray-light",
        .image = shell::PngImage { dark ? kDarkThemeIconPng : kLightThemeIconPng },
    };
}

} // namespace

Result<void> build_tray(const shell::App& app, bool dark, TrayActions actions)
{
    const Items items;
    auto& menus = app.backend().menus();

    shell::Submenu product { "Zelvo",
        { items.about, items.check_updates, kSeparator, items.settings, items.show, kSeparator, items.quit } };
    // The window check comes before set_menu_bar and create_tray_icon, so a missing window fails
    // with no menu or icon made.
    if (!app.window(shell::kMainWindowLabel))
        return fail("window not found: " + std::string(shell::kMainWindowLabel));
    TRY(menus.set_menu_bar(shell::kMainWindowLabel, { std::move(product) }));

    TRY(menus.create_tray_icon(shell::TrayIconSpec {
        .id = std::string(kTrayId),
        .image = image_for(dark),
        .menu = { items.show, items.settings, items.check_updates, items.about, items.quit },
    }));

    // The lambda captures `app` by value and takes over `actions`, so it does not depend on
    // build_tray's arguments after build_tray returns.
    menus.set_menu_handler(
        [app, actions = std::move(actions)](const std::string& item_id) { handle_menu_event(app, actions, item_id); });
    return {};
}

void handle_menu_event(const shell::App& app, const TrayActions& actions, std::string_view item_id)
{
    if (item_id == "show") {
        if (auto shown = actions.show_main_window(); !shown)
            log::error(kLogTarget, "could not show main window: {}", shown.error().text());
    } else if (item_id == "settings") {
        if (auto shown = actions.show_settings(); !shown)
            log::error(kLogTarget, "could not show settings: {}", shown.error().text());
    } else if (item_id == "check-updates") {
        // This action returns nothing, so unlike show and settings there is no failure here to
        // log.
        actions.check_for_updates();
    } else if (item_id == "about") {
        dialog::show_branded_message(app, "About Zelvo", "Version " + app.config().version);
    } else if (item_id == "quit") {
        app.exit(0);
    }
}

Result<void> follow_theme(const shell::App& app, bool dark)
{
    // Uses the same kTrayId that build_tray gave create_tray_icon; with no icon yet this call
    // fails.
    return app.backend().menus().set_tray_image(kTrayId, image_for(dark));
}

} // namespace zelvo::tray
