#pragma once
// URL parsing (Boost.URL) and origins.

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

namespace zelvo::core {

// An absolute URL (with a scheme). Refuses relative references with the parser's message.
Result<boost::urls::url> parse_absolute_url(std::string_view text);

// A tuple origin: scheme, host and port (the scheme's default port filled in where the scheme has one).
struct Origin {
    std::string scheme;   // lower case
    std::string host;     // lower case; an IPv6 address keeps its brackets
    std::uint16_t port {};

    bool operator==(const Origin&) const = default;
    // "scheme://host", then ":port" only when the port is not the scheme's default.
    std::string serialize() const;
};

// The origin of a URL; std::nullopt for an opaque origin (no host, or a scheme without a default port and no
// explicit port, such as "data:" or "file:").
std::optional<Origin> origin_of(const boost::urls::url_view& url);

// The default port of "http", "https", "ws", "wss" and "ftp"; std::nullopt for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The decoded (name, value) pairs of the query, in order, as application/x-www-form-urlencoded.
std::vector<std::pair<std::string, std::string>> form_query_pairs(const boost::urls::url_view& url);

} // namespace zelvo::core
