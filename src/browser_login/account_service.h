#pragma once
// The origin of Korvan's account service, derived from the web application's origin fixed at build time.

#include "core/result.h"

#include <string>
#include <string_view>

namespace zelvo::browser_login {

// The account service of the environment that build::kZelvoUrl belongs to: the same URL with the host
// "account." + <environment domain> instead of "zelvo." + <environment domain>, as ASCII text "scheme://host"
// with ":port" only when the URL names a port other than the scheme's default, and no trailing '/'.
// Errors (Error::message):
//   "ZELVO_URL is not a URL: <the parser's message>"
//   "ZELVO_URL has no host"
//   "expected a 'zelvo.' host in ZELVO_URL, got '<host>'"
//   "unknown Korvan environment '<the host after \"zelvo.\">'"
//   "invalid service host: <what is wrong with it>"
// Keeps no state and does no input or output; safe from any thread.
Result<std::string> account_service_origin();

// The same derivation from any web application URL, for the build constant's checks and for tests.
Result<std::string> account_service_origin_of(std::string_view zelvo_url);

// The origin of the service `label` on the environment of `zelvo_url` ("zelvo-api" gives the API host), derived
// and checked as above with `label` in place of "account".
Result<std::string> service_origin_of(std::string_view zelvo_url, std::string_view label);

} // namespace zelvo::browser_login
