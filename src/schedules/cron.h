#pragma once
// The recurrences of schedules: six-field cron expressions (second, minute, hour, day of month, month, day of
// week) of the fixed forms that recurring timings compile to, "0 {minute} {hour} {days of month} * {days of
// week}", and their evaluation in an IANA time zone.
//
// Evaluation: occurrences are whole seconds whose wall-clock time in the zone has second 0, the minute and
// hour, a listed day of month (a day a month lacks matches nothing in it) and a listed day of week (1 = Monday
// ... 7 = Sunday). A wall-clock time in a daylight-saving gap occurs at the instant the gap ends (when that is
// more than 7,200 seconds later the search limit is passed); one that occurs twice, at the earlier instant.
// Local dates are kept within the years 1 to 4999.
//
// Pure functions over immutable zones: safe from any thread.

#include "core/result.h"
#include "schedules/instant.h"
#include "schedules/schedule.h"
#include "schedules/time_zone.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::schedules {

struct CronExpression {
    std::uint8_t minute { 0 };
    std::uint8_t hour { 0 };
    std::uint32_t days_of_month { 0 }; // bit d for day d (1 to 31); all of them for "*"
    std::uint8_t days_of_week { 0 }; // bit d for weekday d (1 = Monday ... 7 = Sunday); all of them for "*"
    bool operator==(const CronExpression&) const = default;
};

// The expression of a recurring timing: minute and hour in decimal without leading zeros, the days joined by ","
// in the given order: daily at 07:05 is "0 5 7 * * *", weekly at 18:30 on [1, 5] "0 30 18 * * 1,5", monthly at
// 00:00 on [31] "0 0 0 31 * *". The timing must have passed validation (compile_timing); "once" has none.
std::string cron_text(const Timing& timing);

// Reads an expression of the forms above: seconds "0", month "*", minute 0 to 59, hour 0 to 23, days of month
// "*" or a list of 1 to 31, days of week "*" or a list of 1 to 7, single spaces between the fields. Refused
// texts give "invalid cron expression `{text}`: {what is wrong}".
Result<CronExpression> parse_cron(std::string_view text);

// The evaluator's failures: its search passed the supported range or the gap limit, or another fault.
struct CronFailure {
    bool search_limit { false };
    std::string message;
};

// The first occurrence at or after `start` (inclusive) or after it (not inclusive); the fraction of `start` is
// dropped first.
tl::expected<Instant, CronFailure> next_occurrence(
    const CronExpression& cron, const TimeZone& zone, const Instant& start, bool inclusive);

// The last occurrence at or before `at` (inclusive) or before it (not inclusive).
tl::expected<Instant, CronFailure> previous_occurrence(
    const CronExpression& cron, const TimeZone& zone, const Instant& at, bool inclusive);

} // namespace zelvo::schedules
