/*
 * Each schedule command body takes the managed schedules coordinator handle from the context,
 * reads its arguments by name and awaits the matching schedules bridge call with the caller's web
 * view label, replying with that call's result unchanged. A missing coordinator ends the command
 * through CO_TRY before any argument is read. Only registration builds its request itself and
 * turns the coordinator's tool context into JSON. The admission check only reads the context and
 * does no work of its own.
 */
#include "app/schedule_commands.h"

#include "schedules/bridge.h"
#include "schedules/coordinator.h"
#include "shell/window_labels.h"

#include <string>

namespace zelvo::app {

Result<void> admit_schedule_execution_context(const CommandContext& context)
{
    // The label is checked first, so a caller from any other web view gets kScheduleWebviewError
    // even when no coordinator is managed.
    if (context.caller.webview_label != shell::kMainWindowLabel)
        return fail(std::string(kScheduleWebviewError));
    return needs_state<schedules::ScheduleCoordinatorHandle>(context);
}

core::Task<Result<core::Json>> register_schedule_execution_context_command(CommandContext context, Args args)
{
    // The handle is moved into the bridge call, so each command takes its own copy from the
    // managed state.
    auto coordinator = CO_TRY(require_state<schedules::ScheduleCoordinatorHandle>(context));

    schedules::ScheduleExecutionContext execution;
    execution.run_id = args.text("runId");
    execution.attached_connector_ids = args.text_list("connectorIds");
    // When the argument is absent, read_only_connector_ids keeps its default-constructed value.
    if (const auto* read_only = args.optional_text_list("readOnlyConnectorIds"))
        execution.read_only_connector_ids = *read_only;
    execution.auto_approve = args.yes_no("autoApprove");
    auto registered = co_await schedules::register_execution_context(std::move(coordinator), std::move(execution));
    // A refusal from the coordinator is returned as its error unchanged; only a success reaches
    // the JSON conversion.
    auto tool_context = CO_TRY(registered);
    co_return schedules::schedule_tool_context_to_json(tool_context);
}

core::Task<Result<core::Json>> schedule_connect_command(CommandContext context, Args args)
{
    auto coordinator = CO_TRY(require_state<schedules::ScheduleCoordinatorHandle>(context));
    // The protocol version is read as a number and the account id as text; the caller's web view
    // label goes along with them.
    auto result = co_await schedules::schedule_connect(
        std::move(coordinator), context.caller.webview_label, args.text("accountId"), args.number("protocolVersion"));
    co_return result;
}

core::Task<Result<core::Json>> schedule_replace_command(CommandContext context, Args args)
{
    auto coordinator = CO_TRY(require_state<schedules::ScheduleCoordinatorHandle>(context));
    // The schedules list is decoded whole by named into a vector of Schedule before the
    // coordinator is reached.
    auto result = co_await schedules::schedule_replace(std::move(coordinator), context.caller.webview_label,
        args.text("connectionId"), args.named<std::vector<schedules::Schedule>>("schedules"));
    co_return result;
}

core::Task<Result<core::Json>> schedule_run_now_command(CommandContext context, Args args)
{
    auto coordinator = CO_TRY(require_state<schedules::ScheduleCoordinatorHandle>(context));
    auto result = co_await schedules::schedule_run_now(
        std::move(coordinator), context.caller.webview_label, args.text("connectionId"), args.text("scheduleId"));
    co_return result;
}

core::Task<Result<core::Json>> schedule_pending_command(CommandContext context, Args args)
{
    auto coordinator = CO_TRY(require_state<schedules::ScheduleCoordinatorHandle>(context));
    auto result = co_await schedules::schedule_pending(
        std::move(coordinator), context.caller.webview_label, args.text("connectionId"));
    co_return result;
}

core::Task<Result<core::Json>> schedule_unsettled_command(CommandContext context, Args args)
{
    auto coordinator = CO_TRY(require_state<schedules::ScheduleCoordinatorHandle>(context));
    auto result = co_await schedules::schedule_unsettled(
        std::move(coordinator), context.caller.webview_label, args.text("connectionId"));
    co_return result;
}

core::Task<Result<core::Json>> schedule_report_status_command(CommandContext context, Args args)
{
    auto coordinator = CO_TRY(require_state<schedules::ScheduleCoordinatorHandle>(context));
    // The status is decoded by named into a RunStatus before the call.
    auto result = co_await schedules::schedule_report_status(std::move(coordinator), context.caller.webview_label,
        args.text("connectionId"), args.text("runId"), args.named<schedules::RunStatus>("status"));
    co_return result;
}

} // namespace zelvo::app
