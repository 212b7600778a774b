#include "app/schedule_commands.h"

#include "app/account_change.h"
#include "schedules/coordinator.h"
#include "shell/window_labels.h"

#include <string>

namespace zelvo::app {

core::Task<Result<core::Json>> register_schedule_execution_context_command(CommandContext context, Args args)
{
    if (context.caller.webview_label != shell::kMainWindowLabel)
        co_return fail(std::string(kScheduleWebviewError));
    auto coordinator = CO_TRY(require_state<schedules::ScheduleCoordinatorHandle>(context));

    std::string user_id = args.text("userId");
    auto synced = co_await sync_reported_account(context.app, std::move(user_id));
    CO_TRY(synced);

    schedules::ScheduleExecutionContext execution;
    execution.run_id = args.text("runId");
    execution.attached_connector_ids = args.text_list("connectorIds");
    if (const auto* read_only = args.optional_text_list("readOnlyConnectorIds"))
        execution.read_only_connector_ids = *read_only;
    execution.auto_approve = args.yes_no("autoApprove");
    auto registered = co_await schedules::register_execution_context(std::move(coordinator), std::move(execution));
    auto tool_context = CO_TRY(registered);
    co_return schedules::schedule_tool_context_to_json(tool_context);
}

} // namespace zelvo::app
