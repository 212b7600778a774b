/*
 * Command bodies that unpack a call's arguments and caller and hand them to the module that owns
 * the work. The async bodies take the context and arguments by value, so they stay valid across
 * suspension. The synchronous ones fetch their managed state with require_state first and fail
 * with its error when it is missing.
 */
#include "app/account_commands.h"

#include "account/active_account.h"
#include "app/account_change.h"
#include "browser_login/browser_login.h"
#include "reset/reset.h"
#include "tools/auth/secure_storage.h"

namespace zelvo::app {

core::Task<Result<core::Json>> set_active_account_command(CommandContext context, Args args)
{
    // text throws std::logic_error when the row does not declare userId as Text; the dispatcher's
    // guard turns that into an error reply.
    std::string user_id = args.text("userId");
    // The caller's webview label goes along, so only the main webview can change the account.
    auto result = co_await set_active_account(context.app, context.caller.webview_label, std::move(user_id));
    co_return result;
}

core::Task<Result<core::Json>> clear_active_account_command(CommandContext context, Args)
{
    auto result = co_await clear_active_account(context.app, context.caller.webview_label);
    co_return result;
}

Result<core::Json> is_account_signed_in_command(CommandContext& context, const Args&)
{
    // The error names the state as the command's own texts always have.
    auto active = TRY(require_state<account::ActiveAccount>(context, "active"));
    return is_account_signed_in(*active);
}

Result<core::Json> is_secure_storage_available_command(CommandContext& context, const Args&)
{
    auto status = TRY(require_state<tools::auth::SecureStorageStatus>(context, "status"));
    return tools::auth::is_secure_storage_available(*status);
}

Result<core::Json> start_browser_login_command(CommandContext& context, const Args& args)
{
    auto handoff = TRY(require_state<browser_login::PendingHandoff>(context));
    // The handoff state and the required redeem flag are passed on; its reply becomes the
    // command's reply.
    return browser_login::start_browser_login(context.app, handoff, args.yes_no("redeem"));
}

core::Task<Result<core::Json>> reset_local_configuration_command(CommandContext context, Args)
{
    // CO_TRY leaves the coroutine with the missing-state error before any reset starts.
    auto active = CO_TRY(require_state<account::ActiveAccount>(context));
    auto result = co_await reset::reset_local_configuration(context.app, active, context.caller.webview_label);
    co_return result;
}

} // namespace zelvo::app
