#pragma once
// The dispatcher's bodies of the commands that hand a scheduled run's requests to the schedules coordinator.

#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

#include <string_view>

namespace zelvo::app {

// The text of every caller of "register_schedule_execution_context" other than the main web view.
inline constexpr std::string_view kScheduleWebviewError = "schedule execution requires the main webview";

// "register_schedule_execution_context" {runId, connectorIds, autoApprove, readOnlyConnectorIds?, userId?}, in this
// order: the row's admission (admit_schedule_execution_context); a reported account is made the active one by the
// dispatcher (Account::Aligned; its failure is the reply), without one the active account stays; the run's
// ScheduleExecutionContext (read-only connectors empty when absent) goes to the managed coordinator. Replies the
// coordinator's {"connectionId", "runId"}, or its text unchanged ("scheduler is stopped", "scheduler stopped before
// replying", "unexpected scheduler response", or its refusal). A task; the only waits are the account sync and the
// coordinator's reply.
core::Task<Result<core::Json>> register_schedule_execution_context_command(CommandContext context, Args args);
// Its admission, before anything else is done: a caller other than the main web view is refused with
// kScheduleWebviewError, then the coordinator must be managed.
Result<void> admit_schedule_execution_context(const CommandContext& context);

// The six schedule commands: the arguments of their rows handed to the schedules bridge (schedules/bridge.h) with
// the caller's web view label and the managed coordinator.
//   schedule_connect {accountId, protocolVersion}, schedule_replace {connectionId, schedules},
//   schedule_run_now {connectionId, scheduleId}, schedule_pending {connectionId}, schedule_unsettled
//   {connectionId}, schedule_report_status {connectionId, runId, status}
core::Task<Result<core::Json>> schedule_connect_command(CommandContext context, Args args);
core::Task<Result<core::Json>> schedule_replace_command(CommandContext context, Args args);
core::Task<Result<core::Json>> schedule_run_now_command(CommandContext context, Args args);
core::Task<Result<core::Json>> schedule_pending_command(CommandContext context, Args args);
core::Task<Result<core::Json>> schedule_unsettled_command(CommandContext context, Args args);
core::Task<Result<core::Json>> schedule_report_status_command(CommandContext context, Args args);

} // namespace zelvo::app
