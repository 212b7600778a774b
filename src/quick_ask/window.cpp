#include "quick_ask/window.h"

#include "core/log.h"
#include "quick_ask/commands.h"
#include "shell/backend.h"
#include "shell/window_labels.h"
#include "updater/update_state.h"

#include <memory>
#include <utility>

namespace zelvo::quick_ask {

namespace {

bool contains(const shell::Bounds& rect, int x, int y)
{
    return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

// The main window exists, is not shown and is not minimised: the user put it away (failed queries count as not).
bool main_window_hidden_away(const shell::App& app)
{
    auto window = app.window(shell::kMainWindowLabel);
    if (!window)
        return false;
    auto visible = window->is_visible();
    if (!visible || *visible)
        return false;
    return !window->is_minimized().value_or(false);
}

// Makes the window with its web view on the quick-ask page; shown and focused when `visible`, else hidden with its
// page loading in the background.
Result<std::shared_ptr<shell::Window>> make_search_window(const shell::App& app, bool visible)
{
    shell::WindowSpec window_spec;
    window_spec.label = std::string(shell::kSearchWindowLabel);
    window_spec.title = "Search";
    window_spec.width = kSearchWindowWidth;
    window_spec.height = kSearchWindowHeight;
    window_spec.visible = visible;
    window_spec.ready_while_hidden = !visible;
    window_spec.resizable = false;
    window_spec.decorations = false;
    window_spec.always_on_top = true;
    window_spec.skip_taskbar = true;
    window_spec.transparent = true;
    window_spec.center = false;
    auto window = TRY(app.create_window(window_spec));
    shell::WebviewSpec webview_spec;
    webview_spec.label = std::string(shell::kSearchWindowLabel);
    webview_spec.url = "/search.html";
    webview_spec.transparent = true;
    // In the main view's web process rather than one of its own, which cost the program some 40 MB (PSS; 190 MB
    // resident) for this one small page.
    webview_spec.share_web_process_with = std::string(shell::kMainWindowLabel);
    if (!visible)
        // Prepared only once its page is in: the first end of a load (a later one is a reload of the same page).
        webview_spec.on_page_loaded = [logged = std::make_shared<bool>(false)](const std::string&) {
            if (!std::exchange(*logged, true))
                log::info(kWindowLogTarget, "quick-ask window prepared");
        };
    auto view = TRY(app.create_webview(shell::kSearchWindowLabel, webview_spec));
    if (!visible)
        return window;
    TRY(window->set_focus());
    // The window was shown before its web view existed, so the view is not its focus yet: without this, the
    // first use's keys would reach the window but not the field.
    if (auto focused = view->set_focus(); !focused)
        log::warn(kWindowLogTarget, "could not focus the quick-ask webview: {}", focused.error().text());
    return window;
}

// Shows the existing window (made at an earlier press or prepared hidden) and wakes its page, or makes the window.
Result<std::shared_ptr<shell::Window>> bring_up(const shell::App& app)
{
    if (auto window = app.window(shell::kSearchWindowLabel)) {
        TRY(window->show());
        TRY(window->unminimize());
        TRY(window->set_focus());
        if (auto view = app.webview(shell::kSearchWindowLabel)) {
            if (auto focused = view->set_focus(); !focused)
                log::warn(kWindowLogTarget, "could not focus the quick-ask webview: {}", focused.error().text());
            if (auto revealed = view->evaluate_script("window.__zelvoRevealSearch?.()"); !revealed)
                log::warn(kWindowLogTarget, "could not reveal the quick-ask field: {}", revealed.error().text());
        }
        return window;
    }
    return make_search_window(app, true);
}

Result<shell::Bounds> choose_monitor(const shell::App& app, shell::Window& search)
{
    auto& backend = app.backend();
    auto monitors = backend.monitors();
    if (auto pointer = backend.pointer_position())
        for (const auto& monitor : monitors)
            if (contains(monitor.rect, pointer->first, pointer->second))
                return monitor.rect;
    if (auto own = search.monitor(); own && *own)
        return (*own)->rect;
    for (auto label : { shell::kMainWindowLabel }) {
        auto other = app.window(label);
        if (!other || !other->is_visible().value_or(false))
            continue;
        if (auto theirs = other->monitor(); theirs && *theirs)
            return (*theirs)->rect;
    }
    for (const auto& monitor : monitors)
        if (monitor.primary)
            return monitor.rect;
    return fail("No monitors found");
}

} // namespace

std::pair<int, int> search_window_position(const shell::Bounds& monitor, int width, int height)
{
    return { monitor.x + (monitor.width - width) / 2, monitor.y + monitor.height - height - kSearchWindowBottomGap };
}

Result<void> show_quick_ask_window(const shell::App& app)
{
    if (auto update = app.try_state<updater::UpdateState>(); update && update->is_update_required())
        return fail("Update Zelvo to continue");
    const bool main_hidden = main_window_hidden_away(app);
    auto window = TRY(bring_up(app));
    auto monitor = TRY(choose_monitor(app, *window));
    auto outer = TRY(window->outer_bounds());
    auto [x, y] = search_window_position(monitor, outer.width, outer.height);
    TRY(window->move_to(x, y));
    TRY(window->set_always_on_top(true));
    if (main_hidden)
        if (auto main = app.window(shell::kMainWindowLabel))
            TRY(main->hide());
    return {};
}

Result<void> prepare_quick_ask_window(const shell::App& app)
{
    if (app.window(shell::kSearchWindowLabel))
        return {};
    // A required update keeps every window shut; the hot key refuses to open this one then.
    if (auto update = app.try_state<updater::UpdateState>(); update && update->is_update_required())
        return {};
    TRY(make_search_window(app, false));
    return {};
}

} // namespace zelvo::quick_ask
