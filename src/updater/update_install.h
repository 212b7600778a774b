#pragma once
// The update prompt and the installation that follows it. An optional update may be postponed ("Later"); a
// required one is installed or the program quits. Installing shows a loading dialog while the package is
// downloaded, its signature checked (signature.h) and it is installed (install.h); success restarts the program
// through the install's launcher (shell::restart_through), since the running executable is still the old version.
// An update that another instance sharing the install put in place while this one waited for the install hold, or a
// newer version, counts as installed: nothing is downloaded and the program restarts into it, never back to an older
// version. A failed installation of an optional update is reported ("Update failed") and the program goes on; of a
// required one, the prompt asks again with the error ("Retry"/"Quit").
//
// `update_in_progress` stays set from the offer to the end: Later and a failed optional installation release it.

#include "updater/update_check.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelvo::updater {

inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::seconds(600);

// Asks whether to install `update` now (texts by `required` and `previous_error`); returns at once, any thread.
void show_update_prompt(std::shared_ptr<const Updater> updater, UpdateRecord update, bool required,
    std::optional<std::string> previous_error);

// The installation as a task on the run time; returns at once.
void start_update_install(std::shared_ptr<const Updater> updater, UpdateRecord update, bool required);

// At start: removes what interrupted installations left in the per-user install folder of `local_data` (its
// "app" folder; install.h names the entries), when that folder exists and no installation holds it. Blocking: for
// the blocking pool.
void remove_leftovers_at_start(const std::filesystem::path& local_data);

// The shell's error message "Update failed" with `message`, one OK, no owner; returns at once.
void show_update_failed(const shell::App& app, std::string message);

} // namespace zelvo::updater
