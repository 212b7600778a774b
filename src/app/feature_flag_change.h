#pragma once
// The feature-flag commands of the pages: reading the flags, and storing them with the connector set following
// them. The dispatcher hands each body the managed state it needs; the bodies take no other state.

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "feature_flags/desktop_feature_flags.h"
#include "feature_flags/feature_flags.h"
#include "shell/app.h"
#include "tools/assembly/connector_set.h"

#include <memory>
#include <string>

namespace zelvo::app {

using feature_flags::DesktopFeatureFlags;
using feature_flags::FeatureFlags;

// "get_desktop_feature_flags": {"experimentalConnectors": flag}. Answered on the delivering thread.
core::Json get_desktop_feature_flags(const DesktopFeatureFlags& flags);

// "set_desktop_feature_flags" {flags}: a caller other than the main webview (shell::kMainWindowLabel) fails with
// "only the main webview may report feature flags"; else the connector set stores the value and follows it
// (tools::assembly::ConnectorSet::apply_feature_flags: an unchanged value changes nothing, a tool-server list that
// cannot be read ends the call with its text and the flag unchanged, calls are serialised). Null. Runs as a task.
core::Task<Result<core::Json>> set_desktop_feature_flags(shell::App app, std::string webview_label,
    std::shared_ptr<tools::assembly::ConnectorSet> set, std::shared_ptr<DesktopFeatureFlags> flags,
    FeatureFlags wanted);

} // namespace zelvo::app
