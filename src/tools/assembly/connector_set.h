#pragma once
// The connector set of the tool registry follows the active account.

#include "account/account_id.h"
#include "core/runtime.h"
#include "shell/app.h"

#include <optional>

namespace zelvo::tools::assembly {

// Builds the connectors of `account` (none: no account signed in, so no connectors) and puts them in the
// registry in place of the earlier set. Never fails: each connector reports its own failures in the log.
// Runs on the task pool; the App handle is copied into the task.
//
// This build has no connectors yet: the call logs which set it would build and registers none.
core::Task<void> build_connector_set(shell::App app, std::optional<account::AccountId> account);

} // namespace zelvo::tools::assembly
