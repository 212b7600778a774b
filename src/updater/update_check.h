#pragma once

#include "updater/update_state.h"

#include <functional>
#include <memory>

namespace zelvo::updater {

// How a background update check ended.
enum class UpdateCheckOutcome {
    // No update is required: the program goes on as it is.
    NoUpdateRequired,
};

// Called once with the outcome of a check that ran, on the run time. The set-up routine passes what follows from
// it (showing the main window, which is created hidden for the check), so the updater knows no window.
using UpdateCheckReport = std::function<void(UpdateCheckOutcome)>;

// Starts the background update check unless another check, prompt or installation is under way (it then does
// nothing, and `report` is never called); never in test mode. The check holds `state.update_in_progress` until it
// ends. Any thread.
void start_background_update_check(std::shared_ptr<UpdateState> state, UpdateCheckReport report);

} // namespace zelvo::updater
