#include "quick_ask/window.h"

#include "shell/window_labels.h"
#include "updater/update_state.h"

namespace zelvo::quick_ask {

Result<void> show_quick_ask_window(const shell::App& app)
{
    if (auto update = app.try_state<updater::UpdateState>(); update && update->update_required.load())
        return fail("Update Zelvo to continue");
    if (auto window = app.window(shell::kSearchWindowLabel)) {
        TRY(window->show());
        TRY(window->set_focus());
        return {};
    }
    shell::WindowSpec window_spec;
    window_spec.label = std::string(shell::kSearchWindowLabel);
    window_spec.title = "Search";
    window_spec.width = 680;
    window_spec.height = 120;
    window_spec.decorations = false;
    window_spec.always_on_top = true;
    window_spec.skip_taskbar = true;
    TRY(app.create_window(window_spec));
    shell::WebviewSpec webview_spec;
    webview_spec.label = std::string(shell::kSearchWindowLabel);
    webview_spec.url = "/search.html";
    TRY(app.create_webview(shell::kSearchWindowLabel, webview_spec));
    auto window = app.window(shell::kSearchWindowLabel);
    TRY(window->set_focus());
    return {};
}

} // namespace zelvo::quick_ask
