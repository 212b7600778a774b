#pragma once
// The dispatcher's bodies of the connector commands: connecting, cancelling a connect, disconnecting, switching
// a connector on or off, a tool's approval policy and always-allowing a tool; the pages' view of the registry
// ("get_tool_registry", "get_builtin_tools"); and the folder picker. The rows that take "userId" have their account
// aligned by the dispatcher (app/dispatch.h, Account::Aligned) once the registry is found, before the body runs:
// an invalid id is the reply and the body does not run.

#include "account/active_account.h"
#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/pooled_task.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/invoke.h"

#include <string>

namespace zelvo::app {

// "no account is signed in" without an active account.
Result<account::AccountId> require_account_id(const account::ActiveAccount& active);

// "connect_connector" {connectorId, credentials?, attemptId?, userId?}: run_connect (interactive). A failure logs
// "connect_connector {id} failed: {code}" (warning, "zelvo_lib::tools::commands") and answers its message. On
// success "connector:changed" with the id and, for a connector that is not a tool server's whose succeeded_once
// changed, "telemetry:connector" {"action": "added"/"removed", "kind": "catalog"}. Null.
core::Task<Result<core::Json>> connect_connector_command(CommandContext context, Args args);

// "cancel_connector_connection" {connectorId, attemptId, userId?}: marks the attempt cancelled in the connector's
// operation record (made when missing) and wakes its waiters; never takes the guard. Null, whether or not such a
// connect runs.
core::Task<Result<core::Json>> cancel_connector_connection_command(CommandContext context, Args args);

// "disconnect_connector" {connectorId, userId?}: takes the guard (busy: kOperationInProgress), run_disconnect, then
// the same event and telemetry as a connect. Null.
core::Task<Result<core::Json>> disconnect_connector_command(CommandContext context, Args args);

// "set_connector_enabled" {connectorId, enabled, userId?}, "set_tool_policy" {connectorId, toolName, policy,
// userId?} and "always_allow_tool" {connectorId, toolName, userId?} (only from the settings overlay: its row's
// admission, admit_always_allow_tool, comes before the alignment): change the state in memory, then
// require an account ("no account is signed in"; the change stays), write the state (the writer's text on
// failure) and announce the set ("connectors:changed"). Null.
core::Task<Result<core::Json>> set_connector_enabled_command(CommandContext context, Args args);
core::Task<Result<core::Json>> set_tool_policy_command(CommandContext context, Args args);
core::Task<Result<core::Json>> always_allow_tool_command(CommandContext context, Args args);
// The admission of "always_allow_tool", before anything else: a caller other than the settings overlay fails with
// "tools can only be always allowed from Settings", then the registry must be managed.
Result<void> admit_always_allow_tool(const CommandContext& context);

// "get_tool_registry" {userId?}: the manifests (tools/registry/registry_view.h) as the view writes them, or
// shell::unwritable_reply_error with the writer's text when a text is not UTF-8; a fingerprint recorded on the way
// is written through the registry's host.
core::PooledTask<Result<shell::JsonText>> get_tool_registry_command(CommandContext context, Args args);
// "get_builtin_tools" {userId?}: [] without an account, else the reader of stored results.
core::Task<Result<core::Json>> get_builtin_tools_command(CommandContext context, Args args);

// "pick_directory" {}: the shell's folder dialog titled "Select folder"; the chosen folder's path (invalid UTF-8
// replaced) or null when the user chose none.
core::Task<Result<core::Json>> pick_directory_command(CommandContext context, Args args);

// "list_mcp_servers" {}: the active account's tool servers (tools::assembly::saved_tool_servers), each as
// the file writes it, in file order; "no account is signed in" without an account, the loader's text when the file
// cannot be read. Answered at once: the file is small and read on the dispatching thread, as the settings are.
Result<core::Json> list_mcp_servers_command(CommandContext& context, const Args& args);

} // namespace zelvo::app
