#pragma once
// One schedule as the web application hands it to the coordinator.

#include "core/json.h"
#include "core/result.h"

namespace zelvo::schedules {

// Current extent: the object is kept as the page sent it; the coordinator's work reads its members and replaces
// this with the full record. Until then any JSON object is accepted and every other JSON type refused.
struct Schedule {
    core::Json fields = core::Json::object();
};

// An object (any members); another JSON type is refused with "expected an object, got {type}".
Result<Schedule> schedule_from_json(const core::Json& value);

} // namespace zelvo::schedules
