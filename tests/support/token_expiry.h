#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zelvo::test {

// Waits (up to a minute, a safety limit) until the resource server at `url` answers a bare JSON POST carrying
// `access_token` as its bearer token with 401: the token has expired at the server itself, not only by the
// client's clock. Fails when a request cannot be sent or the server never refuses the token.
testing::AssertionResult wait_until_token_refused(const std::string& url, const std::string& access_token);

} // namespace zelvo::test
