#pragma once
// Putting connectors in and out of the registry on behalf of the connector set's changes (ConnectorSet,
// connector_set.h): the local connectors after a settings save, a tool server or an experimental preset leaving.

#include "account/account_id.h"
#include "core/runtime.h"
#include "settings/account_settings.h"
#include "tools/registry/tool_registry.h"

#include <functional>
#include <memory>
#include <string>

namespace zelvo::tools::assembly {

// The account settings the local connectors of `account` are built from: its settings file, or, when that cannot
// be read, no roots with writing and the shell off. Blocking file work; any thread.
settings::AccountSettings local_connector_settings(const account::AccountId& account);

// The filesystem connector of an account with `settings`: its allowed roots that exist now and its write switch,
// and the program's own folders as protected folders (those that can be determined: configuration, local data,
// cache, logs, secrets). Blocking file work; any thread.
std::shared_ptr<Connector> build_filesystem_connector(const settings::AccountSettings& settings);

// The shell connector of an account with `settings`: its allowed roots that exist now and its shell switch.
// Blocking file work; any thread.
std::shared_ptr<Connector> build_bash_connector(const settings::AccountSettings& settings);

// Rebuilds the two local connectors from `settings` (the account settings a save just wrote for the account the
// set serves), "filesystem" first and "bash" second, each put in place of the registered one (the old one is
// retired, its session closed if it has one) and announced with "connector:changed". A call still running on an
// old connector runs on to its end. The caller holds the connector set's lock; when `still_active` answers false
// once a connector is built, it is not put in place. Never fails.
core::Task<void> rebuild_local_connectors(
    std::shared_ptr<ToolRegistry> registry, settings::AccountSettings settings, std::function<bool()> still_active);

// Removes the connector `connector_id` and closes its live session, if it has one; an id with no registered
// connector is passed over. Sends no event and never fails.
core::Task<void> unload_connector(std::shared_ptr<ToolRegistry> registry, std::string connector_id);

} // namespace zelvo::tools::assembly
