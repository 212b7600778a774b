#pragma once
// libdate-tz, loaded with the first time zone a schedule needs instead of at start (core/lazy_library.h): no start
// reaches a time zone before the pages report an account with schedules.

#include "core/result.h"

namespace zelvo::schedules {

// Loads libdate-tz once; the error names what is missing. Call before the first date::locate_zone. Any thread.
Result<void> load_time_zone_library();

} // namespace zelvo::schedules
