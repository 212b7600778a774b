#pragma once
// The endpoint identifier (DSN) of the crash-report endpoint: "<scheme>://<public key>@<host>[:<port>]<path
// prefix><project id>", and what the envelope protocol derives from it.

#include "core/result.h"

#include <string>
#include <string_view>

namespace zelvo::crash {

// The name and version the client gives itself, in the authentication header and in every event ("sdk").
inline constexpr std::string_view kClientName = "zelvo-native";

struct Dsn {
    std::string text; // the identifier as parsed
    std::string scheme; // "http" or "https"
    std::string public_key; // ASCII letters and digits
    std::string host; // as written; an IPv6 address keeps its brackets
    std::string port; // empty when the identifier names none
    std::string path_prefix; // from the first '/' up to and including the last one, e.g. "/api/core/v4/reports/sentry/"
    std::string project_id; // the last path segment

    // Refuses (kind Message, a fixed sentence) anything but http or https with a public key, a host, a project id
    // of letters, digits, '-' or '_', and no query or fragment. A password (the protocol's old secret key) is
    // ignored.
    static Result<Dsn> parse(std::string_view text);

    // "<scheme>://<host>[:<port>]<path prefix>api/<project id>/envelope/".
    std::string envelope_url() const;

    // The value of the X-Sentry-Auth header: version 7, the public key and the client.
    std::string auth_header_value() const;
};

} // namespace zelvo::crash
