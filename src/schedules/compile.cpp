/*
 * Validates a Schedule and compiles its timing. A one-off timing passes through as its instant.
 * Any other timing has its day lists, "HH:MM" time and zone checked, then becomes a Recurrence
 * holding the cron text, the parsed cron and the zone. The checks run in a fixed order and the
 * first failure decides the ValidationKind. recurrence_error maps a later cron evaluation failure
 * onto the same error kinds.
 */
#include "schedules/compile.h"

#include <cstdint>

namespace zelvo::schedules {

namespace {

// The Unicode White_Space code points.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the text holds nothing but white space. The text is UTF-8 (the JSON reader checked it); a byte that
// starts no sequence counts as a character that is not white space.
bool is_blank(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The length comes from the lead byte's high bits: 110xxxxx gives 2, 1110xxxx gives 3,
        // 11110xxx gives 4; a continuation byte 10xxxxxx gives 0 and ends the check as not blank.
        std::size_t length = byte < 0x80 ? 1
            : (byte >> 5) == 0x6         ? 2
            : (byte >> 4) == 0xE         ? 3
            : (byte >> 3) == 0x1E        ? 4
                                         : 0;
        // Empty text never enters the loop and counts as blank.
        if (length == 0 || i + length > text.size())
            return false;
        // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
        // For example, E3 80 80 gives ((0x03<<6)|0)<<6|0 = 0x3000, which is white space.
        char32_t c = length == 1 ? byte : byte & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!is_white_space(c))
            return false;
        i += length;
    }
    return true;
}

bool days_valid(const std::vector<std::uint8_t>& days, unsigned high)
{
    if (days.empty())
        return false;
    // One bit per day number; for example, in [1, 3, 1] the second 1 finds bit 1 already set and
    // fails. Day 31 uses bit 31, which still fits in 32 bits.
    std::uint32_t seen = 0;
    for (auto day : days) {
        if (day < 1 || day > high || (seen >> day & 1u))
            return false;
        seen |= 1u << day;
    }
    return true;
}

// "HH:MM" on the 24-hour clock, two digits each: what "%H:%M" reads and writes back unchanged.
bool time_valid(std::string_view time)
{
    auto digit = [&](std::size_t i) { return time[i] >= '0' && time[i] <= '9'; };
    // The size is tested first in the same || chain, so a short string is never indexed past its
    // end.
    if (time.size() != 5 || !digit(0) || !digit(1) || time[2] != ':' || !digit(3) || !digit(4))
        return false;
    // "24:00" and "07:60" fail the range check; "7:05" has already failed on length.
    return (time[0] - '0') * 10 + (time[1] - '0') <= 23 && (time[3] - '0') * 10 + (time[4] - '0') <= 59;
}

} // namespace

ScheduleError recurrence_error(const CronFailure& failure)
{
    // When the search limit is reached, the error is DateOutOfRange with no text; any other
    // failure keeps the cron message.
    if (failure.search_limit)
        return ScheduleError::validation(ValidationKind::DateOutOfRange);
    return ScheduleError::validation(ValidationKind::RecurrenceFailure, failure.message);
}

ScheduleResult<CompiledTiming> compile_timing(const Schedule& schedule)
{
    // An id of spaces, tabs or other white space such as U+3000 fails before any timing check.
    if (is_blank(schedule.id))
        return fail(ScheduleError::validation(ValidationKind::EmptyId));
    if (const auto* once = std::get_if<OnceTiming>(&schedule.timing))
        return CompiledTiming(once->at);
    if (const auto* weekly = std::get_if<WeeklyTiming>(&schedule.timing); weekly && !days_valid(weekly->days, 7))
        return fail(ScheduleError::validation(ValidationKind::BadWeeklyDays));
    if (const auto* monthly = std::get_if<MonthlyTiming>(&schedule.timing); monthly && !days_valid(monthly->days, 31))
        return fail(ScheduleError::validation(ValidationKind::BadMonthlyDays));
    // The OnceTiming branch exists only so that std::visit compiles for every alternative; once
    // timings have already returned above. The reference points at a static or at the schedule's
    // own member, so it stays valid.
    const std::string& time = std::visit(
        [](const auto& t) -> const std::string& {
            if constexpr (std::is_same_v<std::decay_t<decltype(t)>, OnceTiming>) {
                static const std::string none;
                return none;
            } else {
                return t.time;
            }
        },
        schedule.timing);
    if (!time_valid(time))
        return fail(ScheduleError::validation(ValidationKind::BadTime, time));
    const std::string& zone_name = *timing_zone(schedule.timing);
    const TimeZone* zone = find_time_zone(zone_name);
    if (!zone)
        return fail(ScheduleError::validation(ValidationKind::UnknownTimeZone, zone_name));
    Recurrence recurrence;
    recurrence.expression = cron_text(schedule.timing);
    // The text form is kept in the recurrence next to its parsed result; a parse failure reports
    // the parser's text as RecurrenceFailure.
    auto cron = parse_cron(recurrence.expression);
    if (!cron)
        return fail(ScheduleError::validation(ValidationKind::RecurrenceFailure, cron.error().text()));
    recurrence.cron = *cron;
    recurrence.zone = zone;
    return CompiledTiming(std::move(recurrence));
}

} // namespace zelvo::schedules
