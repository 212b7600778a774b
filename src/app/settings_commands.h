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
// settings::save_app_settings {settings} over the managed ActiveAccount and ToolRegistry; a task.
core::Task<Result<core::Json>> save_app_settings_command(CommandContext context, Args args);

// feature_flags::get_desktop_feature_flags over the managed DesktopFeatureFlags; answered at once.
Result<core::Json> get_desktop_feature_flags_command(CommandContext& context, const Args& args);
// feature_flags::set_desktop_feature_flags {flags} from the calling webview, over the managed
// DesktopFeatureFlags, ActiveAccount and ToolRegistry; a task.
core::Task<Result<core::Json>> set_desktop_feature_flags_command(CommandContext context, Args args);

} // namespace zelvo::app
