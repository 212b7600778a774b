#pragma once
// Putting connectors in and out of the registry on behalf of the settings and feature-flag commands.

#include "account/account_id.h"
#include "core/runtime.h"
#include "shell/app.h"
#include "tools/registry/tool_registry.h"

#include <memory>
#include <string>

namespace zelvo::tools::assembly {

// The filesystem connector of `account`: the account settings' allowed roots that exist now and its write switch
// (an unreadable settings file: no roots, writing off), and the program's own folders as protected folders (those
// that can be determined: configuration, local data, cache, logs, secrets). Blocking file work; any thread.
std::shared_ptr<Connector> build_filesystem_connector(const account::AccountId& account);

// The shell connector of `account`: the account settings' allowed roots that exist now and its shell switch (an
// unreadable settings file: no roots, shell off). Blocking file work; any thread.
std::shared_ptr<Connector> build_bash_connector(const account::AccountId& account);

// Rebuilds the two local connectors of `account` from its settings file, "filesystem" first and "bash" second,
// each put in place of the registered one (the old one is retired, its session closed if it has one) and announced
// with "connector:changed". A call still running on an old connector runs on to its end. Never fails.
core::Task<void> rebuild_local_connectors(
    shell::App app, std::shared_ptr<ToolRegistry> registry, account::AccountId account);

// Removes the connector `connector_id` and closes its live session, if it has one; an id with no registered
// connector is passed over. Sends no event and never fails.
core::Task<void> unload_connector(std::shared_ptr<ToolRegistry> registry, std::string connector_id);

} // namespace zelvo::tools::assembly
