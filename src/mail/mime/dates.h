#pragma once
// The date texts of mail records and IMAP searches. Pure functions, safe from any thread.

#include "core/result.h"
#include "mail/imap_protocol.h"

#include <string>
#include <string_view>

namespace zelvo::mail::mime {

// The error of a search date that is not a calendar date written YYYY-MM-DD.
inline constexpr std::string_view kBadSearchDate = "dates must use YYYY-MM-DD";

// The local calendar date `days` days before today (today from the C library's local time), written as IMAP
// searches take it: "05-Mar-2024" (two-digit day, English month abbreviation, four-digit year).
std::string imap_date_days_ago(int days);

// A search argument "2024-03-05" as "05-Mar-2024". Exactly four digits, two, two, separated by "-", naming a day
// that exists; anything else (text after the date included) is kBadSearchDate.
Result<std::string> imap_search_date(std::string_view text);

// An INTERNALDATE as RFC 3339 with its own offset, always written as +hh:mm or -hh:mm: "2024-03-05T13:07:09+00:00".
std::string rfc3339_received_at(const InternalDate& date);

} // namespace zelvo::mail::mime
