/*
 * Converts a ScheduleToolContext to and from a JSON object holding its two strings, the connection
 * id and the run id.
 */
#include "schedules/schedule_tool_context.h"

#include "core/json_read.h"

namespace zelvo::schedules {

core::Json schedule_tool_context_to_json(const ScheduleToolContext& context)
{
    core::Json json = core::Json::object();
    json["connectionId"] = context.connection_id;
    json["runId"] = context.run_id;
    return json;
}

Result<ScheduleToolContext> schedule_tool_context_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    ScheduleToolContext context;
    // Each TRY returns the first member's read failure at once, so a partly filled context is
    // never returned.
    context.connection_id = TRY(core::read_required_member(value, "connectionId", core::read_string));
    context.run_id = TRY(core::read_required_member(value, "runId", core::read_string));
    return context;
}

} // namespace zelvo::schedules
