#include "updater/update_check.h"

#include "core/log.h"
#include "core/test_mode.h"
#include "main_window/main_window.h"
#include "updater/update_state.h"

namespace zelvo::updater {

namespace {

// Fetching the manifest, verifying and installing updates are not part of this build: the check says so in the
// log, finds no required update, and so shows the main window, which is created hidden for it.
core::Task<void> background_update_check(shell::App app)
{
    log::info("zelvo_lib::updater", "the update check is not built yet; no update was looked for");
    app.post_to_main([app] {
        if (auto shown = main_window::show_main_window(app); !shown)
            log::warn("zelvo_lib::updater", "could not show the main window: {}", shown.error().text());
    });
    co_return;
}

} // namespace

void start_background_update_check(const shell::App& app)
{
    if (is_e2e_testing())
        return;
    auto state = app.try_state<UpdateState>();
    if (!state)
        return;
    if (state->check_started.exchange(true))
        return;
    core::spawn(background_update_check(app));
}

} // namespace zelvo::updater
