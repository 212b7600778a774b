#pragma once
// The connector set of the tool registry follows the active account.

#include "account/account_id.h"
#include "core/runtime.h"
#include "shell/app.h"

#include <optional>

namespace zelvo::tools::assembly {

// Makes the registry serve `account` (none: no account signed in, so no connectors). First everything of the
// previous account goes, in this order: the result store starts a new session, the connectors are taken out
// (retired for calls still holding them), waiting approvals are denied, the untrusted-content records and the
// pending quick-ask question are dropped, the state is emptied, and the sessions of the connectors taken out are
// closed one after another. Then, for an account, the connectors are built and the account's connector state is
// loaded. Ends with the debounced "connectors:changed". Never fails: each step reports its own failures in the
// log. Runs on the task pool; the App handle is copied into the task.
//
// The connectors of this build: the filesystem connector, the shell connector, then the test connector "echo" in
// test mode only. The mail, legal service and tool-server connectors are not built yet.
core::Task<void> build_connector_set(shell::App app, std::optional<account::AccountId> account);

} // namespace zelvo::tools::assembly
