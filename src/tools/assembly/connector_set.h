#pragma once
// The connector set of the tool registry follows the active account.

#include "account/account_id.h"
#include "core/runtime.h"
#include "shell/app.h"
#include "tools/registry/connector.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zelvo::tools::assembly {

// Whether the account a build (or another change of the connector set) is for is still the active one, of the
// same generation. The composition root gives it; a registration made when it answers false is dropped.
using StillActive = std::function<bool()>;

// Makes the registry serve `account` (none: no account signed in, so no connectors). The caller holds the
// connector set's one lock (app/account_change), so builds never overlap.
//
// First everything of the previous account goes, in this order: the result store starts a new session, the
// connectors are taken out (retired for calls still holding them), waiting approvals are denied, the
// untrusted-content records and the pending quick-ask question are dropped, the state is emptied, and the sessions
// of the connectors taken out are closed one after another. Without an account: the info record "no account
// signed in; no connectors registered" and the debounced "connectors:changed".
//
// Then, for an account: the mail, Luminance and tool-server connectors are made (the mail and Luminance sources
// yield nothing until their connector kinds exist; the tool-server source may rewrite the account's server file
// when it moves a server off a retired endpoint), the filesystem connector is built and registered, then the shell
// connector, then mail and Luminance, then "echo" in test mode only; the account's connector state is loaded and
// installed, the tool servers' connectors registered, "connectors now serving account {id}" logged, and a
// background warm-up started for every connector (not for one with a setup while secure storage is unavailable:
// the warning "secure storage is unavailable; not connecting {id}"). Ends with the debounced "connectors:changed".
//
// Each registration and the state installation first asks `still_active`; when the account is no longer active
// they are dropped (and no warm-up starts), so a slow build never leaves its account's connectors serving another.
// Never fails: each step reports its own failures in the log. The App handle is copied into the task.
core::Task<void> build_connector_set(
    shell::App app, std::optional<account::AccountId> account, StillActive still_active);

// ---- the connector sources; Luminance yields nothing until its connector kind exists ----

// The mail connector of `account`: the stored password is read once and only its state kept; a settings file that
// fails to load is logged ("failed to load Korvan Mail config: {}") and the connector starts without settings.
core::Task<std::shared_ptr<Connector>> make_mail_connector(shell::App app, account::AccountId account);
// The Luminance connector of `account`.
core::Task<std::shared_ptr<Connector>> make_luminance_connector(shell::App app, account::AccountId account);
// The connectors of the account's saved tool servers, in file order, after the endpoint migration and without the
// experimental presets while those are switched off (build_tool_server_connectors, tool_servers.h).
core::Task<std::vector<std::shared_ptr<Connector>>> make_tool_server_connectors(
    shell::App app, account::AccountId account);

} // namespace zelvo::tools::assembly
