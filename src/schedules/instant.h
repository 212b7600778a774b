#pragma once
// Instants of the scheduled tasks: UTC with nanosecond precision, read from RFC 3339 texts with any offset and
// written in the two forms the system uses ("Z" in files and page records, "+00:00" in run ids).
//
// Pure values and functions: safe from any thread.

#include "core/json.h"
#include "core/result.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::schedules {

// A UTC instant: whole seconds since 1970-01-01T00:00:00Z (leap seconds not counted) plus a fraction. Whole
// seconds rather than one nanosecond count, so that dates far from 1970 (local years up to 4999) stay exact.
// Instants read from text lie in the years 0000 to 9999 (UTC), so every instant the system holds can be written.
struct Instant {
    std::chrono::sys_seconds seconds {};
    std::uint32_t nanos { 0 }; // 0 to 999,999,999

    auto operator<=>(const Instant&) const = default;

    static Instant from_system(std::chrono::system_clock::time_point time);
    static Instant from_seconds(std::chrono::sys_seconds whole) { return Instant { whole, 0 }; }

    // This instant moved by whole seconds (the fraction is kept).
    Instant plus(std::chrono::seconds delta) const { return Instant { seconds + delta, nanos }; }
};

// Whether `later` is more than `bound` after `earlier` (exactly `bound` is not).
bool more_than_after(const Instant& later, const Instant& earlier, std::chrono::seconds bound);

enum class UtcSuffix { Z, Offset }; // "Z" or "+00:00"

// RFC 3339 in UTC: "2026-03-01T07:00:00Z"; the fraction of the second only when it is non-zero, as 3, 6 or 9
// digits (the fewest that are exact): "07:00:00.125Z", "07:00:00.123456700Z".
std::string format_instant(const Instant& instant, UtcSuffix suffix = UtcSuffix::Z);

// Reads an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (digits past the
// ninth are dropped), then "Z" or an offset "+HH:MM" / "-HH:MM"; "t" and "z" may be lower case. The date must
// exist, the second is 0 to 59, and the instant in UTC must lie in the years 0000 to 9999. Refused texts give
// an error of kind Json: "invalid RFC 3339 date-time `{text}`".
Result<Instant> parse_instant(std::string_view text);

// The JSON reader of an instant (a string in the form above).
Result<Instant> read_instant(const core::Json& value);

} // namespace zelvo::schedules
