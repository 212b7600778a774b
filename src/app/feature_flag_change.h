#pragma once
// The feature-flag commands of the pages: storing the flags and the connector set following them. The dispatcher
// hands each body the managed state it needs; the bodies take no other state. Log records use the target
// "zelvo_lib::feature_flags".

#include "account/active_account.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "feature_flags/desktop_feature_flags.h"
#include "feature_flags/feature_flags.h"
#include "shell/app.h"
#include "tools/registry/tool_registry.h"

#include <memory>
#include <string>

namespace zelvo::app {

using feature_flags::DesktopFeatureFlags;
using feature_flags::FeatureFlags;

// "get_desktop_feature_flags": {"experimentalConnectors": flag}. Answered on the delivering thread.
core::Json get_desktop_feature_flags(const DesktopFeatureFlags& flags);

// "set_desktop_feature_flags" {flags}, in this order:
//  1. a caller other than the main webview (shell::kMainWindowLabel) fails with "only the main webview may report
//  feature flags";
//  2. the same value as the stored one: null, nothing else happens;
//  then under the connector set's one lock (change_connector_set, app/account_change.h):
//  3. the active account is taken; when one is active and the flag goes on, its tool servers are read
//     (load_mcp_servers on the blocking pool; an error ends the call with its text, the flag unchanged) and the
//     experimental ones kept in file order;
//  4. the new value is stored;
//  5. the registry follows: on with an account, the info record "registering experimental tool servers: {ids}"
//     (when any is kept), then each kept server's connector is built (build_mcp_connector over
//     the account's secret store) and put in place of any connector of its id (replace_mcp_connector, which sends
//     "connector:changed"), one after another; once the registry no longer serves that account the connector is
//     dropped and the rest are skipped (the new account's build honours the flag); on without an account,
//     nothing; off, the connector "mcp-<id>" of every preset id is unloaded, in list order;
//  6. notify_connectors_changed, so the pages get one "connectors:changed" after its settling delay; null.
// Calls are serialised process-wide: a second call waits until the first one has finished step 6, so two calls
// never interleave their steps and the registry always ends up following the value stored last. `active` is the
// managed ActiveAccount the dispatcher hands over; the account is read under the lock from the same state.
// Runs as a task.
core::Task<Result<core::Json>> set_desktop_feature_flags(shell::App app, std::string webview_label,
    std::shared_ptr<DesktopFeatureFlags> flags, std::shared_ptr<account::ActiveAccount> active,
    std::shared_ptr<tools::ToolRegistry> registry, FeatureFlags wanted);

} // namespace zelvo::app
