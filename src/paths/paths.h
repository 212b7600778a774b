#pragma once
// The application's data folders on Linux, after the XDG base directory rules:
//   config      $XDG_CONFIG_HOME/<app id>   else $HOME/.config/<app id>
//   local data  $XDG_DATA_HOME/<app id>     else $HOME/.local/share/<app id>
//   cache       $XDG_CACHE_HOME/<app id>    else $HOME/.cache/<app id>
//   runtime     $XDG_RUNTIME_DIR/<app id>   else /tmp/<app id>-<uid>
// with <app id> = build::kAppIdentifier ("com.korvan.zelvo"). An XDG variable counts only when it is set,
// not empty and an absolute path; otherwise it is ignored, as the XDG rules say. HOME must then be set, not
// empty and absolute; there is no other fallback (never "/" and never the password database), so a broken
// environment is an error instead of a folder somewhere unexpected.
//
// Computing a path touches nothing on disk (no folder is created or checked). The environment is read anew
// at every call. Safe from any thread as long as no thread changes the environment meanwhile.

#include "core/result.h"

#include <filesystem>
#include <string_view>

namespace zelvo::paths {

// The user's XDG configuration folder itself, not the application's: $XDG_CONFIG_HOME, else $HOME/.config, by the
// rules above. The error is the reason only ("HOME is not set"); the caller names what it was looking for.
Result<std::filesystem::path> xdg_config_home();

// Error text: "Could not find config directory: <reason>", e.g. "... : HOME is not set".
Result<std::filesystem::path> config_dir();

// config_dir() / "accounts" / account_id, or exactly config_dir's error.
// Callers pass an id that already passed validation (1 to 128 of A-Z a-z 0-9 - = _). As a guard against
// misuse, an id that could name anything but one folder directly below "accounts" (empty, ".", "..", or
// holding '/' or a NUL) is refused with an Error::message, before the environment is read.
Result<std::filesystem::path> account_dir(std::string_view account_id);

// Error text: "Could not find local data directory: <reason>".
Result<std::filesystem::path> local_data_dir();

// Error text: "Could not find cache directory: <reason>".
Result<std::filesystem::path> cache_dir();

// local_data_dir() / "logs", or exactly local_data_dir's error.
Result<std::filesystem::path> log_dir();

// The folder for sockets and other files of this login, by the rules above, except that HOME plays no part: without
// a usable XDG_RUNTIME_DIR it is /tmp/<app id>-<uid> (the user id keeps users apart in the shared folder), so it is
// never an error. Whoever creates the folder checks that it is private.
std::filesystem::path runtime_dir();

} // namespace zelvo::paths
