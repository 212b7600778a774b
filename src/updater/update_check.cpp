#include "updater/update_check.h"

#include "core/log.h"
#include "core/runtime.h"
#include "core/test_mode.h"

namespace zelvo::updater {

namespace {

constexpr std::string_view kLogTarget = "zelvo_lib::updater";

// Fetching the manifest, verifying and installing updates are not part of this build: the check says so in the
// log and finds no required update.
core::Task<void> background_update_check(std::shared_ptr<UpdateState> state, UpdateCheckReport report)
{
    log::info(kLogTarget, "the update check is not built yet; no update was looked for");
    // The check is over before its outcome is acted on, so a check started from the outcome's handler may run.
    state->end_update();
    report(UpdateCheckOutcome::NoUpdateRequired);
    co_return;
}

} // namespace

void start_background_update_check(std::shared_ptr<UpdateState> state, UpdateCheckReport report)
{
    if (is_e2e_testing() || !state)
        return;
    // Of two checks started at the same moment (the start-up check and one from the tray), the one that takes the
    // flag runs; the other does nothing.
    if (!state->try_begin_update())
        return;
    core::spawn(background_update_check(std::move(state), std::move(report)));
}

} // namespace zelvo::updater
