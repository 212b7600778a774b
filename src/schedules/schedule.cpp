#include "schedules/schedule.h"

#include "core/json_read.h"

namespace zelvo::schedules {

Result<Schedule> schedule_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    return Schedule { value };
}

} // namespace zelvo::schedules
