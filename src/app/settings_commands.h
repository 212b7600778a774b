#pragma once
// The dispatcher's bodies of the settings and feature-flag commands: each takes the managed state its owner needs
// and hands over.

#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

namespace zelvo::app {

// settings::get_app_settings over the managed ActiveAccount; answered at once.
Result<core::Json> get_app_settings_command(CommandContext& context, const Args& args);
// settings::save_app_settings {settings} over the managed ActiveAccount, the local connectors' rebuild being the
// managed ConnectorSet's rebuild_local; a task.
core::Task<Result<core::Json>> save_app_settings_command(CommandContext context, Args args);

// get_desktop_feature_flags (app/feature_flag_change.h) over the managed DesktopFeatureFlags; answered at once.
Result<core::Json> get_desktop_feature_flags_command(CommandContext& context, const Args& args);
// set_desktop_feature_flags {flags} (app/feature_flag_change.h) from the calling webview, over the managed
// DesktopFeatureFlags and ConnectorSet; a task.
core::Task<Result<core::Json>> set_desktop_feature_flags_command(CommandContext context, Args args);

} // namespace zelvo::app
