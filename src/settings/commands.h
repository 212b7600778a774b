#pragma once
// The settings commands of the pages: one record, AppSettings, made of the device settings and the settings of
// the signed-in account. The dispatcher hands each body the managed state it needs. Log records use the target
// "zelvo_lib::settings::commands".

#include "account/active_account.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "settings/account_settings.h"
#include "settings/app_settings.h"
#include "shell/app.h"
#include "shell/services.h"

#include <functional>
#include <memory>

namespace zelvo::settings {

// The hot key the set-up routine registers for quick ask in place of a stored text that does not parse.
shell::Shortcut fallback_quick_ask_shortcut();

// "get_app_settings": the device settings and, with an account signed in, that account's settings (else the
// account defaults); the first load error is the reply. Reads both files on the calling thread.
Result<core::Json> get_app_settings(const account::ActiveAccount& active);

// "save_app_settings" {settings}, in this order; each failure ends the call with its text and what the earlier
// steps changed stays changed:
//  1. the new shortcut text must parse ("Invalid shortcut: {}"), also when the hot key is switched off; the
//     wanted hot key is it when switched on, else none;
//  2. the stored device settings are read; an error ends the call before anything changed;
//  3. the current hot key: none when the stored one is switched off; the stored text's hot key when it parses;
//     when it does not parse, whatever the global-shortcut plug-in really has registered in its place (the
//     fallback of the set-up routine), so that such a hot key can always be switched off or replaced;
//  4. when wanted and current differ, on the main thread: without a running global-shortcut plug-in a wanted
//     hot key fails with "Global shortcuts are not supported on this system" (none wanted goes on); else the
//     current one is unregistered (outcome ignored) and the wanted one registered; when that is refused the
//     current one is registered again (outcome ignored) and the call fails with
//     "Failed to register new shortcut: {}";
//  5. start at login, only when the new value differs from the stored one ("Failed to enable autostart: {}",
//     "Failed to disable autostart: {}");
//  6. the device settings are written;
//  7. signed out: the info record "signed out; kept device settings only" and null; the account part is dropped;
//  8. the account settings of the signed-in account are written;
//  9. `rebuild_local_connectors` is awaited for that account with the account settings just written (the
//     composition root passes the rebuild of its filesystem and shell connectors from them); null.
// Saves are serialised process-wide: a second save waits until the first has replied, so two saves never
// interleave their steps (the hot key, start at login and both files always come from one save).
// Runs as a task; file work goes to the blocking pool, hot-key work to the main thread.
using LocalConnectorsRebuild = std::function<core::Task<void>(account::AccountId, AccountSettings)>;
core::Task<Result<core::Json>> save_app_settings(shell::App app, std::shared_ptr<account::ActiveAccount> active,
    AppSettings settings, LocalConnectorsRebuild rebuild_local_connectors);

} // namespace zelvo::settings
