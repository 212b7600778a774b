#pragma once
// The scheduled run a tool call belongs to, when the schedules coordinator made the call.

#include "core/json.h"
#include "core/result.h"

#include <string>

namespace zelvo::schedules {

struct ScheduleToolContext {
    std::string connection_id;
    std::string run_id;

    bool operator==(const ScheduleToolContext&) const = default;
};

// {"connectionId": ..., "runId": ...}, in this order.
core::Json schedule_tool_context_to_json(const ScheduleToolContext& context);

// Reads {"connectionId": string, "runId": string}; both are required, other members are skipped.
Result<ScheduleToolContext> schedule_tool_context_from_json(const core::Json& value);

} // namespace zelvo::schedules
