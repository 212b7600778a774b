#pragma once
// The updater plug-in's page commands. The updater plug-in (updater_plugin.h) holds the update settings and hands its
// commands here, by their name after "updater.":
//   "check"                  would look for an update on a page's behalf
//   "download_and_install"   would fetch, verify and install one
// Neither is ever run for a page; each is refused with its reason. Updates are the program's own business: it looks
// for one at start-up and from the tray, and installs one only after the user accepted its prompt, one check, prompt
// or installation at a time (update_check.h, update_install.h). A page that could start either would bypass that
// consent and that one-at-a-time rule, so no page is granted these commands either (the permission check refuses
// them first); the refusal here holds should a grant ever name them.
//
// Threads: the main thread, where the shell delivers plug-in commands.

#include "shell/invoke.h"

#include <string_view>

namespace zelvo::updater {

inline constexpr std::string_view kCheckRefusal
    = "updater.check is not offered to pages: Zelvo looks for updates itself, at start-up and from the tray";
inline constexpr std::string_view kInstallRefusal = "updater.download_and_install is not offered to pages: Zelvo "
                                                    "installs an update only after the user accepts its prompt";

// Answers `command` (the name after "updater.") and returns true; returns false, leaving the request untouched,
// for a name that is no update command.
bool handle_update_command(std::string_view command, shell::InvokeRequest& request);

} // namespace zelvo::updater
