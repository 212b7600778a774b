/*
 * Converts UTC instants to and from RFC 3339 text. parse_instant checks the fixed 19-character
 * date-time field by field, reads an optional fraction scaled to nanoseconds, then "Z" or an
 * offset. It subtracts that offset to reach UTC and refuses trailing characters or a UTC year
 * outside 0000 to 9999. format_instant writes the reverse, always in UTC, with the fewest exact
 * fraction digits.
 */
#include "schedules/instant.h"

#include "core/json_read.h"

#include <cstdio>

namespace zelvo::schedules {

namespace {

namespace chr = std::chrono;

Error instant_error(std::string_view text)
{
    return Error(ErrorKind::Json, "invalid RFC 3339 date-time `" + std::string(text) + "`");
}

// Reads exactly `count` decimal digits at `pos`; false when one is missing.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& value)
{
    // The bounds test comes first, so no character past the end is read.
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

constexpr chr::year kFirstYear { 0 };
constexpr chr::year kLastYear { 9999 };

} // namespace

Instant Instant::from_system(chr::system_clock::time_point time)
{
    // floor rounds toward the past, so the fraction is never negative: 0.25 s before the epoch
    // gives seconds -1 and nanos 750,000,000.
    auto whole = chr::floor<chr::seconds>(time);
    auto fraction = chr::duration_cast<chr::nanoseconds>(time - whole);
    return Instant { chr::sys_seconds(whole.time_since_epoch()), static_cast<std::uint32_t>(fraction.count()) };
}

bool more_than_after(const Instant& later, const Instant& earlier, chr::seconds bound)
{
    // plus keeps the fraction of earlier, and the comparison takes seconds first, then nanos.
    return later > earlier.plus(bound);
}

std::string format_instant(const Instant& instant, UtcSuffix suffix)
{
    // Flooring to days also keeps times before 1970 right: the remainder given to hh_mm_ss is
    // always within one day.
    auto day = chr::floor<chr::days>(instant.seconds);
    chr::year_month_day date { day };
    chr::hh_mm_ss time { instant.seconds - day };
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
        static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    std::string text(buffer, static_cast<std::size_t>(length));
    if (instant.nanos != 0) {
        std::snprintf(buffer, sizeof buffer, "%09u", instant.nanos);
        // The buffer holds all nine zero-padded digits, and only a prefix is kept. 125,000,000
        // gives ".125", 123,456,000 gives ".123456" and 123,456,700 gives all nine.
        std::size_t digits = instant.nanos % 1'000'000 == 0 ? 3 : instant.nanos % 1'000 == 0 ? 6 : 9;
        text.push_back('.');
        text.append(buffer, digits);
    }
    text.append(suffix == UtcSuffix::Z ? "Z" : "+00:00");
    return text;
}

Result<Instant> parse_instant(std::string_view text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The year read succeeds only on four characters, and the size test before any indexing makes
    // positions up to 18 valid.
    if (!read_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !read_digits(text, 5, 2, month)
        || text[7] != '-' || !read_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't')
        || !read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) || text[16] != ':'
        || !read_digits(text, 17, 2, second))
        return fail(instant_error(text));
    chr::year_month_day date { chr::year { year }, chr::month { static_cast<unsigned>(month) },
        chr::day { static_cast<unsigned>(day) } };
    // ok() refuses days a month lacks, such as February 30.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return fail(instant_error(text));

    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are counted, so the text is still consumed and checked, but
            // they add nothing.
            if (digits < 9)
                nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0)
            return fail(instant_error(text));
        // Scales the read digits to nanoseconds: ".5" gives 5, then 500,000,000.
        for (; digits < 9; ++digits)
            nanos *= 10;
    }

    chr::seconds offset { 0 };
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int offset_hours = 0, offset_minutes = 0;
        // Each test guards the next read: the first digit read proves pos + 3 is at most the size,
        // and the size test makes text[pos + 3] readable.
        if (!read_digits(text, pos + 1, 2, offset_hours) || pos + 3 >= text.size() || text[pos + 3] != ':'
            || !read_digits(text, pos + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59)
            return fail(instant_error(text));
        offset = chr::hours { offset_hours } + chr::minutes { offset_minutes };
        if (text[pos] == '-')
            offset = -offset;
        pos += 6;
    } else {
        return fail(instant_error(text));
    }
    if (pos != text.size())
        return fail(instant_error(text));

    auto local = chr::sys_days { date } + chr::hours { hour } + chr::minutes { minute } + chr::seconds { second };
    // Subtracting the offset gives UTC: "10:00:00+02:00" becomes 08:00:00.
    auto utc = local - offset;
    chr::year utc_year = chr::year_month_day { chr::floor<chr::days>(utc) }.year();
    // The range is checked after the offset, so "0000-01-01T00:30:00+01:00" falls in year -1 and
    // is refused.
    if (utc_year < kFirstYear || utc_year > kLastYear)
        return fail(instant_error(text));
    return Instant { chr::sys_seconds { utc }, nanos };
}

Result<Instant> read_instant(const core::Json& value)
{
    auto text = TRY(core::read_string(value));
    return parse_instant(text);
}

} // namespace zelvo::schedules
