#pragma once
// Reset of an account's local configuration: its tool permissions, connector configurations and saved
// credentials on this device.
//
// The command only asks the user, writes the marker "reset-pending" naming the account and restarts the
// program; the next start deletes the account's files and secrets in the set-up routine, before anything has
// opened them. When that fails, the start goes no further than a dialog that lets the user retry at the next
// launch or cancel the reset.
//
// The marker: "reset-pending" in the configuration directory, holding the bytes of one account id and nothing
// else (no line end). Written whole (temporary file, then rename); while it exists, every start tries to
// complete the reset.
//
// Log records of this module have the target zelvo_lib::app.

#include "account/active_account.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/services.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zelvo::shell {
class App;
}

namespace zelvo::reset {

inline constexpr std::string_view kLogTarget = "zelvo_lib::app";
inline constexpr std::string_view kMarkerFileName = "reset-pending";

// The three dialogs. Each answers true only when its first button is chosen.
// "Reset account configuration?" (warning): "Reset and restart", "Cancel".
shell::MessageDialog confirmation_dialog();
// "Reset failed" (error): "Could not reset local configuration: <reason>", a blank line and what the two
// buttons do; "Retry later", "Cancel reset".
shell::MessageDialog failure_dialog(std::string_view reason);
// "Could not cancel reset" (error): the text alone, one OK button.
shell::MessageDialog cancel_failure_dialog(std::string text);

// Shows the confirmation dialog and blocks the calling thread until the user answers; true only for
// "Reset and restart". For the blocking pool: never on the main thread, which shows the dialog.
bool confirm_reset(const shell::App& app);

// Completes a reset that a previous run scheduled; called once at every start by the set-up routine, on the
// main thread, before any other state exists. Success when there is no marker or the reset completed. In
// this order, the first failure ending it (steps already done stay done):
//   config_dir                      its own text, "Could not find config directory: ..."
//   read the marker as UTF-8        missing: success; else "Could not read reset request: <system text>"
//   validate the whole content      "Invalid account in reset request: <validation text>" (nothing trimmed)
//   inspect "accounts" (no links)   "Could not inspect accounts directory: <text>";
//                                   a symbolic link: "Cannot reset configuration through a linked accounts
//                                   directory"; missing: go on
//   delete the secrets folder       secrets_root_dir's "secure storage is unavailable: <cause>";
//                                   "could not delete account credentials: <text>"; missing: go on
//   delete the account directory    "Could not inspect <path>: <text>"; a real directory is deleted with
//                                   everything below it, anything else (a file, a link) as that one entry,
//                                   never its target: "Could not remove <path>: <text>"; missing: go on
//   remove the marker               remove_reset_marker's text
// No deletion follows a symbolic link: a link met anywhere below a deleted folder is removed as a link.
// Nothing else is touched: other accounts, the device settings, the queue of pending secret deletions.
Result<void> complete_pending_reset();

// Deletes "reset-pending" in `config_dir`; a missing marker counts as removed. Otherwise
// "Could not remove pending reset request: <system text>".
Result<void> remove_reset_marker(const std::filesystem::path& config_dir);

// The failure road's dialog, shown without waiting (the set-up routine has logged the failure and ends at
// once). The answer is handed to answer_reset_failed on the dialog service's thread. Any thread.
void show_reset_failed_dialog(const shell::App& app, std::string reason);

// Ends the program after a failed reset, on the thread that waited for the failure dialog:
//   retry_later true ("Retry later"): exit with code 1; the marker stays, so the next start tries again.
//   false ("Cancel reset", or the dialog was closed): config_dir, then remove_reset_marker; success restarts
//   the program. A failure is logged at error level as "could not cancel local configuration reset: <text>"
//   and shown in the cancel failure dialog; once that closes, the program exits with code 1.
void answer_reset_failed(const shell::App& app, bool retry_later);

// The body of the command "reset_local_configuration", run as a task:
//   the caller must be the settings overlay     "Local configuration can only be reset from Settings"
//   an account must be active                    "Sign in to reset account configuration"
//   confirm_reset on the blocking pool           "Could not show reset warning: <text>" if that task failed
//   declined                                     null; nothing else happens
//   the same account still active                "The active account changed. Please try resetting again."
//   config_dir, create it                        its own text; "Could not prepare reset: <system text>"
//   write the marker whole                       "Could not schedule reset: <system text>"
//   restart the program.
// On a failure no marker is written. After the restart is requested the task ends with null, which the page
// may or may not receive before the program goes. No lock is held across the dialog: a change of the active
// account meanwhile is caught by the second look.
core::Task<Result<core::Json>> reset_local_configuration(
    shell::App app, std::shared_ptr<account::ActiveAccount> active, std::string webview_label);

} // namespace zelvo::reset
