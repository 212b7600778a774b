#include "updater/update_check.h"

#include "core/log.h"
#include "core/test_mode.h"
#include "updater/update_state.h"

namespace zelvo::updater {

namespace {

// Fetching the manifest, verifying and installing updates are not part of this build: the check records that it
// ran and says so in the log.
core::Task<void> background_update_check()
{
    log::info("zelvo_lib::updater", "the update check is not built yet; no update was looked for");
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
    core::spawn(background_update_check());
}

} // namespace zelvo::updater
