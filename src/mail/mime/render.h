#pragma once
// Fetched messages as the JSON records the mail tools answer with: the summary of a listing (from the header
// alone) and the read record of one message (from the first bytes of the whole message).
//
// Bodies follow the body lists of JMAP (RFC 8621, section 4.1.4): each message offers a text body and an HTML
// body; in a multipart/alternative without a plain-text part the HTML part stands in the text body, and without
// an HTML part the plain-text part stands in the HTML body. Only the first part of each list is used.
//
// Pure functions over their input (no I/O), safe from any thread. Records serialise their keys in ascending
// order; every text in them is UTF-8 (bytes that are not become U+FFFD).

#include "core/json.h"
#include "mail/imap_protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::mail::mime {

// The most of a message a read takes: what the fetch asks for, and where raw_truncated starts.
inline constexpr std::size_t kReadInputBytes = 1048576;
// The most characters (Unicode scalar values) of text and of HTML a read record carries.
inline constexpr std::size_t kTextCharacters = 100000;
inline constexpr std::size_t kHtmlCharacters = 250000;

struct Summary {
    // uid, size, from, to, subject, date, received_at, message_id, flags.
    core::Json record;
    // INTERNALDATE as seconds since 1970 UTC, or the smallest 64-bit value without one: listings go latest first.
    std::int64_t received_order { 0 };
};

// The summary of one FETCH response, or none when it carries no header or the header does not parse.
std::optional<Summary> summarize_fetched_message(const FetchResponse& response);

// The read record of one FETCH response in the format "text", "html" or "both" (the caller has checked it), or
// none when it carries no message data or the data does not parse. At most kReadInputBytes of the data are parsed.
std::optional<core::Json> render_read_message(const FetchResponse& response, std::string_view format);

// A flag as the records show it: "Seen", "Answered", "Flagged", "Deleted", "Draft", "Recent", "MayCreate" for the
// system flags written exactly so (\* included), else Custom("…") with each double quote and backslash of the flag
// preceded by a backslash and control characters escaped in the same notation (\t, \r, \n, \0, else \u{…}).
std::string flag_text(std::string_view flag);

} // namespace zelvo::mail::mime
