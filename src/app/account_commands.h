#pragma once
// The dispatcher's bodies of the account, secure-storage, sign-in and reset commands: each only translates
// between the bridge and its owner.

#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

namespace zelvo::app {

core::Task<Result<core::Json>> set_active_account_command(CommandContext context, Args args);
core::Task<Result<core::Json>> clear_active_account_command(CommandContext context, Args args);
Result<core::Json> is_account_signed_in_command(CommandContext& context, const Args& args);
Result<core::Json> is_secure_storage_available_command(CommandContext& context, const Args& args);
Result<core::Json> start_browser_login_command(CommandContext& context, const Args& args);
core::Task<Result<core::Json>> reset_local_configuration_command(CommandContext context, Args args);

} // namespace zelvo::app
