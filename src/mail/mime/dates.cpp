/*
 * Turns dates into the two texts the mail code needs: IMAP search dates such as "05-Mar-2024", and
 * RFC 3339 timestamps for INTERNALDATE values. An IMAP date comes either from today's local date
 * minus a count of days or from a YYYY-MM-DD argument checked for shape and then for being a real
 * calendar day. Both paths end in imap_date, so the month names and the padding come from one
 * place. The RFC 3339 path shifts epoch seconds by the message's own offset before splitting them
 * into a day and seconds of day.
 */
#include "mail/mime/dates.h"

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace zelvo::mail::mime {

namespace {

// Indexed by month number minus one; the month of a date that passed ok() or came from sys_days is
// 1 to 12.
constexpr std::array<std::string_view, 12> kMonthNames
    = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

std::string imap_date(const std::chrono::year_month_day& date)
{
    // Example: 2024-03-05 gives "05-Mar-2024", with {:02} padding the day and {:04} the year.
    return fmt::format("{:02}-{}-{:04}", static_cast<unsigned>(date.day()),
        kMonthNames[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()));
}

bool digits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    // An empty text counts as not digits.
    return !text.empty();
}

int number(std::string_view text)
{
    int value = 0;
    // Only texts that passed digits() come here, at most four characters long, so the value stays
    // below 10000.
    for (char c : text)
        value = value * 10 + (c - '0');
    return value;
}

std::string offset_text(std::int32_t minutes)
{
    // Example: -330 gives sign '-', magnitude 330 and the text "-05:30"; zero gives "+00:00".
    const char sign = minutes < 0 ? '-' : '+';
    const auto magnitude = minutes < 0 ? -minutes : minutes;
    return fmt::format("{}{:02}:{:02}", sign, magnitude / 60, magnitude % 60);
}

} // namespace

std::string imap_date_days_ago(int days)
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 below.
    localtime_r(&now, &local);
    const std::chrono::year_month_day today { std::chrono::year(local.tm_year + 1900),
        std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
        std::chrono::day(static_cast<unsigned>(local.tm_mday)) };
    // Subtracting in sys_days handles month and year borders: 3 days before 2024-03-02 is
    // 2024-02-28, through the leap day; a negative count moves forward.
    return imap_date(std::chrono::year_month_day(std::chrono::sys_days(today) - std::chrono::days(days)));
}

Result<std::string> imap_search_date(std::string_view text)
{
    // The shape is checked before any number is read: length 10 with '-' at positions 4 and 7, so
    // "2024-3-05" and a date with trailing text both fail here.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(text.substr(0, 4))
        || !digits(text.substr(5, 2)) || !digits(text.substr(8, 2)))
        return fail(std::string(kBadSearchDate));
    const std::chrono::year_month_day date { std::chrono::year(number(text.substr(0, 4))),
        std::chrono::month(static_cast<unsigned>(number(text.substr(5, 2)))),
        std::chrono::day(static_cast<unsigned>(number(text.substr(8, 2)))) };
    // ok() rejects days the shape check let through, such as 2023-02-29 or month 13.
    if (!date.ok())
        return fail(std::string(kBadSearchDate));
    return imap_date(date);
}

std::string rfc3339_received_at(const InternalDate& date)
{
    // The offset is applied first so that the printed date and time are the wall clock of the
    // message's own offset.
    const std::int64_t local = date.epoch_seconds + static_cast<std::int64_t>(date.offset_minutes) * 60;
    // floor rounds toward the earlier day, so instants before 1970 still leave a seconds-of-day
    // value from 0 to 86399.
    const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(local)));
    const std::chrono::year_month_day day(days);
    // Example: local 1709644029 gives day 19787 (2024-03-05) and 47229 seconds, printed as
    // 13:07:09.
    const auto seconds = local - days.time_since_epoch().count() * 86400;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(day.year()),
        static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), seconds / 3600, (seconds / 60) % 60,
        seconds % 60, offset_text(date.offset_minutes));
}

} // namespace zelvo::mail::mime
