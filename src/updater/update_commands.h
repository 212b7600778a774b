#pragma once
// The update flow's page commands. The shell's updater plug-in (shell/plugins/updater.h) holds the update settings
// and hands its commands here, by their name after "updater.":
//   "check"                  looks for an update
//   "download_and_install"   fetches, verifies and installs one
// The check, the prompt and the installation are the updater's; none is built yet, so each command replies
// "updater.<name> is not built yet".
//
// Threads: the main thread, where the shell delivers plug-in commands.

#include "shell/invoke.h"

#include <string_view>

namespace zelvo::updater {

// Answers `command` (the name after "updater.") and returns true; returns false, leaving the request untouched,
// for a name that is no update command.
bool handle_update_command(std::string_view command, shell::InvokeRequest& request);

} // namespace zelvo::updater
