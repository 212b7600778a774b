#pragma once
// The wording of failed connections to the mail bridge, as the user reads them.

#include <string>
#include <string_view>

namespace zelvo::mail {

// The description of a connection whose peer presented another public key than the one recorded when the
// connector was set up (or when no key was recorded at all).
inline constexpr std::string_view kDifferentCertificate
    = "the mail bridge presented a different certificate; reconnect Korvan Mail in Settings";

// "{label} connection was refused. Make sure Korvan Mail Bridge is running and the displayed port is correct."
// when `error` contains "connection refused" in any ASCII letter case, else "{label} connection failed: {error}"
// with the error as given.
std::string describe_connection_failure(std::string_view label, std::string_view error);

} // namespace zelvo::mail
