#pragma once

#include "core/result.h"
#include "shell/app.h"

#include <string_view>

namespace zelvo::quick_ask {

// Creates, or shows and focuses, the quick-ask window "search" on "search.html". Refused with "Update Zelvo to
// continue" while an update is required. Main thread.
Result<void> show_quick_ask_window(const shell::App& app);

} // namespace zelvo::quick_ask
