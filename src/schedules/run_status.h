#pragma once
// The state of one scheduled run, as the web application and the coordinator exchange it.

#include "core/json.h"
#include "core/result.h"

#include <string_view>

namespace zelvo::schedules {

enum class RunStatus { Pending, Accepted, Running, Succeeded, Failed, Interrupted, Skipped };

// The JSON name: "pending", "accepted", "running", "succeeded", "failed", "interrupted" or "skipped".
std::string_view run_status_name(RunStatus status);

// Reads one of the seven names, byte for byte. Another string is refused with "unknown variant `{name}`,
// expected one of `pending`, ...", a value of another type with a message naming its type.
Result<RunStatus> run_status_from_json(const core::Json& value);

} // namespace zelvo::schedules
