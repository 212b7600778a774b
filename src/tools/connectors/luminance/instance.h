#pragma once
// The address of a Luminance instance: what the user types (a moniker such as "acme", or an address) made into
// the one form the connector stores and sends to, "https://<moniker>.app.luminance.com".
//
// Pure functions, safe from any thread.

#include "core/result.h"

#include <string>
#include <string_view>

namespace zelvo::tools::connectors::luminance {

// The service's own domain: a bare moniker is expanded below it, and every instance host must end with "." and
// this domain.
inline constexpr std::string_view luminance_service_domain = "luminance.com";

// The canonical instance URL, "https://" and the host in lower case: no port, credentials, path, query or
// fragment. In this order:
//   - white space around the text and then every trailing "/" are removed; nothing left: "enter your Luminance
//     instance";
//   - a text with neither "://" nor "." is a moniker and gets ".app." and the service domain; a text without
//     "://" gets "https://" in front;
//   - a text that is no URL: "'<text as given>' is not a valid Luminance instance" (so is a host that holds
//     anything but ASCII letters, digits, "-", "_" and ".", or an empty one);
//   - a scheme other than https: "the Luminance instance must use https";
//   - a host that does not end with "." and the service domain: "'<host>' is not a Luminance host; use your
//     instance moniker or its https://<moniker>.app.luminance.com address";
//   - a port (443, https's own, is no port), a user name or a password: "the Luminance instance address must
//     not include a port or credentials".
// Errors are of kind Message, their texts the user's.
Result<std::string> normalize_luminance_instance(std::string_view text);

} // namespace zelvo::tools::connectors::luminance
