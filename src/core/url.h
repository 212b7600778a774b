#pragma once
// URL parsing (Boost.URL) and origins. The functions that read a URL take url_view_base, the common base of
// boost::urls::url (what parse_absolute_url returns) and url_view, so either can be passed as it is.

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

namespace zelvo::core {

// An absolute URL (with a scheme; a fragment is allowed). Refuses relative references with the parser's message (kind
// Message, Boost.URL's own terse words such as "mismatch" or "leftover"; callers add their context).
Result<boost::urls::url> parse_absolute_url(std::string_view text);

// A tuple origin: scheme, host and port (the scheme's default port filled in where the scheme has one).
struct Origin {
    std::string scheme; // lower case
    std::string host; // lower case, percent-escapes decoded; an IPv6 address in its canonical
                      // compressed form ("[::1]"), with its brackets
    std::uint16_t port {};

    bool operator==(const Origin&) const = default;
    // "scheme://host", then ":port" only when the port is not the scheme's default.
    std::string serialize() const;
};

// The origin of a URL; std::nullopt for an opaque origin (no host, or a scheme without a default port and no
// explicit port, such as "data:" or "file:"). Also opaque, so that it equals no real origin: a port above
// 65535, and a host name whose percent-escapes decode to a character no host name may hold ("/", "@", ":",
// space, a control character, ...). An explicit default port is the same origin as none ("https://h:443").
std::optional<Origin> origin_of(const boost::urls::url_view_base& url);

// The default port of "http", "https", "ws", "wss" and "ftp"; std::nullopt for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The decoded (name, value) pairs of the query, in order, as application/x-www-form-urlencoded: split on '&'
// (empty pieces skipped), the first '=' separates name from value (none: the value is empty), each side
// decoded with form_decode.
std::vector<std::pair<std::string, std::string>> form_query_pairs(const boost::urls::url_view_base& url);

} // namespace zelvo::core
