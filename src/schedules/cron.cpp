/*
 * Compiles recurring timings to cron text, reads that text back into bit masks, and finds
 * occurrences by walking local calendar days in a zone. parse_cron splits the six fields and fills
 * a CronExpression whose day masks come from parse_list. next_occurrence and previous_occurrence
 * start at the local date of their bound and step one day at a time, skipping days that
 * day_matches refuses. For each matching day, occurrence_on turns its hour and minute into an
 * instant through resolve. Both walks stop with a search-limit failure when the local date leaves
 * the years 1 to 4999 or a daylight-saving gap is too long.
 */
#include "schedules/cron.h"

#include <charconv>

namespace zelvo::schedules {

namespace {

namespace chr = std::chrono;

// Bounds of the local dates the day walks may visit, checked by day_in_range.
constexpr chr::year kFirstLocalYear { 1 };
constexpr chr::year kLastLocalYear { 4999 };
// The longest daylight-saving gap whose end the evaluator looks for, in seconds of wall-clock time.
constexpr chr::seconds kGapSearchLimit { 7200 };

constexpr std::uint32_t kAllDaysOfMonth = 0xFFFFFFFEu; // bits 1 to 31
constexpr std::uint8_t kAllDaysOfWeek = 0xFE; // bits 1 to 7

// Joins the days in their given order with commas and no spaces: [1, 5] gives "1,5", and an empty
// list gives empty text.
std::string join_days(const std::vector<std::uint8_t>& days)
{
    std::string text;
    for (auto day : days) {
        if (!text.empty())
            text.push_back(',');
        text.append(std::to_string(day));
    }
    return text;
}

Error cron_error(std::string_view text, std::string_view what)
{
    return Error::message("invalid cron expression `" + std::string(text) + "`: " + std::string(what));
}

// A decimal number of `field` within [low, high].
bool parse_number(std::string_view field, unsigned low, unsigned high, unsigned& value)
{
    // An empty field is refused here, so "1,,5" or a trailing comma fails in parse_list.
    if (field.empty())
        return false;
    // from_chars on an unsigned value refuses a sign and reports overflow as an error. The end
    // check refuses trailing text such as "5a". Leading zeros pass: "05" reads as 5.
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc {} && end == field.data() + field.size() && value >= low && value <= high;
}

// "*" (every bit from low to high) or a comma list of numbers in [low, high].
bool parse_list(std::string_view field, unsigned low, unsigned high, std::uint32_t& bits)
{
    bits = 0;
    if (field == "*") {
        // "*" for days of week (1 to 7) gives 0xFE, and for days of month (1 to 31) bits 1 to 31.
        // high is at most 31, so the shift stays inside 32 bits.
        for (unsigned i = low; i <= high; ++i)
            bits |= 1u << i;
        return true;
    }
    while (true) {
        // With no comma left, find gives npos and substr takes the rest as the last item.
        auto comma = field.find(',');
        unsigned value = 0;
        if (!parse_number(field.substr(0, comma), low, high, value))
            return false;
        // A repeated number sets the same bit again, so "5,5" equals "5".
        bits |= 1u << value;
        if (comma == std::string_view::npos)
            return true;
        field.remove_prefix(comma + 1);
    }
}

CronFailure search_limit()
{
    // Marked as a search-limit failure, unlike the failure for an unexpected local time kind.
    return CronFailure { true, "search limit exceeded" };
}

bool day_matches(const CronExpression& cron, chr::sys_days day)
{
    chr::year_month_day date { day };
    // iso_encoding numbers Monday 1 to Sunday 7, the same layout as the weekday bits. A day must
    // match both masks, not either.
    unsigned weekday = chr::weekday { day }.iso_encoding();
    return (cron.days_of_month >> static_cast<unsigned>(date.day()) & 1u) && (cron.days_of_week >> weekday & 1u);
}

// The instant of a wall-clock time in the zone: the gap's end for a time in a gap, the earlier instant for a
// repeated one.
tl::expected<chr::sys_seconds, CronFailure> resolve(const TimeZone& zone, date::local_seconds wall)
{
    auto info = zone.local_info(wall);
    switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
        // For an ambiguous time, first holds the offset in force before the transition, which
        // gives the earlier of the two instants.
        return chr::sys_seconds { wall.time_since_epoch() - info.first.offset };
    case date::local_info::nonexistent: {
        // The wall-clock time at which the gap ends. For a gap from 02:00 to 03:00 and wall 02:30,
        // it is 03:00, 1,800 seconds ahead, which is within the limit, and the transition instant
        // is returned.
        auto gap_end_wall = info.second.begin.time_since_epoch() + info.second.offset;
        if (gap_end_wall - wall.time_since_epoch() > kGapSearchLimit)
            return tl::unexpected(search_limit());
        return info.second.begin;
    }
    }
    return tl::unexpected(CronFailure { false, "unexpected local time kind" });
}

tl::expected<chr::sys_seconds, CronFailure> occurrence_on(
    const CronExpression& cron, const TimeZone& zone, chr::sys_days day)
{
    // The sys_days value is used as a local date: day 2026-03-01 with hour 7 and minute 5 becomes
    // local 07:05:00.
    date::local_seconds wall { (day + chr::hours { cron.hour } + chr::minutes { cron.minute }).time_since_epoch() };
    return resolve(zone, wall);
}

chr::sys_days local_day(const TimeZone& zone, chr::sys_seconds time)
{
    // The zone's wall-clock time is floored to a date, held as sys_days.
    return chr::floor<chr::days>(chr::sys_seconds { zone.to_local(time).time_since_epoch() });
}

// Whether a local date (held as days since 1970-01-01 of the wall clock) lies in the supported years.
bool day_in_range(chr::sys_days day)
{
    auto year = chr::year_month_day { day }.year();
    return year >= kFirstLocalYear && year <= kLastLocalYear;
}

} // namespace

std::string cron_text(const Timing& timing)
{
    return std::visit(
        [](const auto& t) -> std::string {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, OnceTiming>) {
                return {};
            } else {
                // Validation has checked "HH:MM" by now.
                unsigned hour = static_cast<unsigned>((t.time[0] - '0') * 10 + (t.time[1] - '0'));
                unsigned minute = static_cast<unsigned>((t.time[3] - '0') * 10 + (t.time[4] - '0'));
                std::string days_of_month = "*";
                std::string days_of_week = "*";
                if constexpr (std::is_same_v<T, WeeklyTiming>)
                    days_of_week = join_days(t.days);
                else if constexpr (std::is_same_v<T, MonthlyTiming>)
                    days_of_month = join_days(t.days);
                return "0 " + std::to_string(minute) + " " + std::to_string(hour) + " " + days_of_month + " * "
                    + days_of_week;
            }
        },
        timing);
}

Result<CronExpression> parse_cron(std::string_view text)
{
    std::string_view fields[6];
    std::string_view rest = text;
    for (int i = 0; i < 6; ++i) {
        auto space = rest.find(' ');
        // An error when one of the first five fields has no following space, or when a space
        // remains after the sixth. Doubled or leading spaces leave an empty field that the field
        // checks below refuse.
        if ((i < 5) == (space == std::string_view::npos))
            return fail(cron_error(text, "expected six fields separated by single spaces"));
        fields[i] = rest.substr(0, space);
        rest = i < 5 ? rest.substr(space + 1) : std::string_view {};
    }
    CronExpression cron;
    unsigned value = 0;
    if (fields[0] != "0")
        return fail(cron_error(text, "the seconds field must be 0"));
    if (!parse_number(fields[1], 0, 59, value))
        return fail(cron_error(text, "the minute must be a number from 0 to 59"));
    cron.minute = static_cast<std::uint8_t>(value);
    if (!parse_number(fields[2], 0, 23, value))
        return fail(cron_error(text, "the hour must be a number from 0 to 23"));
    cron.hour = static_cast<std::uint8_t>(value);
    if (!parse_list(fields[3], 1, 31, cron.days_of_month))
        return fail(cron_error(text, "the days of month must be * or a list of 1 to 31"));
    if (fields[4] != "*")
        return fail(cron_error(text, "the month field must be *"));
    std::uint32_t weekdays = 0;
    if (!parse_list(fields[5], 1, 7, weekdays))
        return fail(cron_error(text, "the days of week must be * or a list of 1 to 7"));
    // The weekday list is read with a high of 7, so its bits fit in eight and the narrowing loses
    // nothing.
    cron.days_of_week = static_cast<std::uint8_t>(weekdays);
    return cron;
}

tl::expected<Instant, CronFailure> next_occurrence(
    const CronExpression& cron, const TimeZone& zone, const Instant& start, bool inclusive)
{
    // Only the whole seconds of start are used. Inclusive from 07:05:00.5 therefore searches from
    // 07:05:00, while not inclusive searches from 07:05:01.
    chr::sys_seconds from = start.seconds + chr::seconds { inclusive ? 0 : 1 };
    chr::sys_days day = local_day(zone, from);
    if (!day_in_range(day))
        return tl::unexpected(search_limit());
    // Every expression matches a day within two months, so the walk ends long before the range does.
    for (;; day += chr::days { 1 }) {
        if (!day_in_range(day))
            return tl::unexpected(search_limit());
        if (!day_matches(cron, day))
            continue;
        auto found = TRY(occurrence_on(cron, zone, day));
        // The first day's occurrence may lie before from, or a gap may move it, so a day whose
        // occurrence is too early is passed over.
        if (found >= from)
            return Instant::from_seconds(found);
    }
}

tl::expected<Instant, CronFailure> previous_occurrence(
    const CronExpression& cron, const TimeZone& zone, const Instant& at, bool inclusive)
{
    // The latest whole second that may be returned.
    chr::sys_seconds until = at.seconds - chr::seconds { inclusive || at.nanos > 0 ? 0 : 1 };
    chr::sys_days day = local_day(zone, until);
    if (!day_in_range(day))
        return tl::unexpected(search_limit());
    // Start a day later: a wall-clock time of the next local day never resolves earlier, but the walk stays
    // correct whatever the zone's history holds.
    if (day_in_range(day + chr::days { 1 }))
        day += chr::days { 1 };
    for (;; day -= chr::days { 1 }) {
        if (!day_in_range(day))
            return tl::unexpected(search_limit());
        if (!day_matches(cron, day))
            continue;
        auto found = TRY(occurrence_on(cron, zone, day));
        // Days near the start may resolve after until, so the walk keeps going back until an
        // occurrence fits.
        if (found <= until)
            return Instant::from_seconds(found);
    }
}

} // namespace zelvo::schedules
