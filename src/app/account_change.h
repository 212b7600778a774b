#pragma once
// Making an account active with everything that follows from it (the ordered side effects of an account change),
// and the account commands. Log records use the target "zelvo_lib::account".

#include "account/account_id.h"
#include "account/active_account.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/app.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::app {

using account::AccountId;

// Makes `account` the active one, in this order:
//  1. in test mode (is_e2e_testing) nothing happens: the test account set at start-up stays;
//  2. without a registered ActiveAccount nothing happens;
//  3. switch_active_account; when the value was already `account`, nothing more happens (no log, no reset,
//     no rebuild, a pending browser sign-in stays pending);
//  4. when `account` is an account: the pending browser hand-off is dropped (clear_pending_handoff); signing
//     out keeps it;
//  5. every tool server's OAuth sign-in still waiting for the browser is abandoned
//     (oauth::abandon_pending_sign_ins), on signing out as on a switch;
//  6. when SkillCache is registered: reset_skill_cache with `account` (on the blocking pool: it removes files);
//  7. the info record "active account cleared" or "active account is now {id}";
//  8. the connector set is built for `account` (tools::assembly::ConnectorSet::follow_account), the value this call
//     installed, not one read again from the cell; when the value moved on meanwhile, the set is built again for
//     the current one.
// Steps 4 to 8 hold the connector set's lock (ConnectorSet, tools/assembly/connector_set.h), so two changes never
// interleave their side effects and a build's registrations are dropped once its account is no longer the active
// one of its generation. Without a registered ConnectorSet steps 4 to 7 still run, and the error "the connector
// set is not registered; no connectors were built" takes step 8's place.
// Where the side effects live: every side effect of an account change outside the build is a step of this list
// (account_change.cpp), nowhere else; the switch of step 3 also wakes the cell's observers (the schedules
// coordinator follows the account through them). The build of step 8 has its own clearing list, its first phase, in
// tools/assembly/connector_set.cpp (clear_connector_set, described at build_connector_set): the result store's new
// session, the connectors taken out, the waiting approvals denied, the untrusted-content records and the pending
// quick-ask question dropped, the state emptied, the sessions closed. That list runs on every build (set-up's
// too), so the quick-ask question is dropped there, between the untrusted-content records and the empty state.
// Never fails: the steps report their own failures in the log.
core::Task<void> apply_active_account(shell::App app, std::optional<AccountId> account);

// Validates an id the web application reported and applies it. An invalid id logs the warning
// "rejected a reported account: {text}", signs the desktop side out (apply_active_account with none) and then
// fails with the validation text.
core::Task<Result<void>> sync_reported_account(shell::App app, std::string user_id);

// sync_reported_account's validation and switch made at once (the log record and the order are the same), for a
// caller that awaits the side effects itself: `change` holds steps 4 to 8 of apply_active_account when the switch
// changed the active account (await it before anything that depends on the account), and is empty when nothing
// changed, the common case, which then costs no task. `outcome` fails with the validation text when the id was
// refused (the desktop side is then signed out).
struct AccountReport {
    std::optional<core::Task<void>> change;
    Result<void> outcome;
};
AccountReport report_account(const shell::App& app, std::string_view user_id);

// Absent: nothing happens, success. Present: sync_reported_account.
core::Task<Result<void>> sync_optional_account(shell::App app, std::optional<std::string> user_id);

// Admits account reports only from the main web view. Another label logs the warning
// "refused an account report from webview {label}" and fails with
// "only the main webview may report the account, not {label}", the label quoted by core::quote_text
// (core/debug_quote.h): in double quotes, a double quote, a backslash and control characters escaped.
Result<void> require_account_webview(std::string_view webview_label);

// Starts a detached task on the run time that applies "no account" (apply_active_account with none) and
// returns at once; nothing waits for it. The main web view's navigation policy calls it when the web
// application's session has ended.
void spawn_clear_active_account(const shell::App& app);

// ---- command bodies (the dispatcher extracts the arguments and sends the reply) ----

// "set_active_account" {userId}: require_account_webview, then sync_reported_account. Replies null.
core::Task<Result<core::Json>> set_active_account(shell::App app, std::string webview_label, std::string user_id);

// "clear_active_account" {}: require_account_webview, then apply_active_account with none. Replies null.
core::Task<Result<core::Json>> clear_active_account(shell::App app, std::string webview_label);

// "is_account_signed_in" {}: answered at once. A bare JSON boolean: whether an account is active.
core::Json is_account_signed_in(const account::ActiveAccount& active);

} // namespace zelvo::app
