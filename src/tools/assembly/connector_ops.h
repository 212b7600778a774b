#pragma once
// Putting connectors in and out of the registry on behalf of the settings and feature-flag commands.

#include "account/account_id.h"
#include "core/runtime.h"
#include "shell/app.h"
#include "tools/registry/tool_registry.h"

#include <memory>
#include <string>

namespace zelvo::tools::assembly {

// Rebuilds the filesystem connector and then the shell connector of `account` from its settings file, each put in
// place of the registered one and announced with "connector:changed". Never fails.
// The filesystem and shell connectors are not built yet: nothing is built, replaced or announced.
core::Task<void> rebuild_local_connectors(
    shell::App app, std::shared_ptr<ToolRegistry> registry, account::AccountId account);

// Removes the connector `connector_id` and closes its live session, if it has one; an id with no registered
// connector is passed over. Sends no event and never fails.
core::Task<void> unload_connector(std::shared_ptr<ToolRegistry> registry, std::string connector_id);

} // namespace zelvo::tools::assembly
