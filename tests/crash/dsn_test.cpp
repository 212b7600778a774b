/*
 * Tests Dsn::parse on endpoint strings it accepts and refuses. An accepted string must keep its
 * exact text and give the expected envelope URL. The product key must also produce the expected
 * authentication header.
 */
#include "crash/dsn.h"

#include "core/build_info.h"

#include <gtest/gtest.h>

namespace zelvo::crash {
namespace {

TEST(Dsn, EnvelopeAddressAndAuthentication)
{
    struct Case {
        const char* dsn;
        const char* envelope_url;
    };
    // The envelope URL keeps every path segment before the last one as a prefix, then adds
    // "api/<project>/envelope/". For example "/p/7" becomes "/p/api/7/envelope/". The fourth case
    // also shows that the URL lowercases the scheme, drops the password part and keeps the
    // bracketed IPv6 host and port.
    const Case cases[] = {
        { "https://3f9c2a71d84e4b6fa05c7e12b9d86a40@zelvo.korvan.com/api/core/v4/reports/sentry/101",
            "https://zelvo.korvan.com/api/core/v4/reports/sentry/api/101/envelope/" },
        { "http://key1@127.0.0.1:8080/api/core/v4/reports/sentry/101",
            "http://127.0.0.1:8080/api/core/v4/reports/sentry/api/101/envelope/" },
        { "https://key1@sentry.example.org/42", "https://sentry.example.org/api/42/envelope/" },
        { "HTTPS://key1:oldsecret@[::1]:9000/p/7", "https://[::1]:9000/p/api/7/envelope/" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        const auto dsn = Dsn::parse(c.dsn);
        ASSERT_TRUE(dsn.has_value()) << dsn.error().text();
        EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
        // text holds the input exactly as given, including the uppercase scheme and the password
        // of the fourth case.
        EXPECT_EQ(dsn->text, c.dsn);
    }
    const auto product
        = Dsn::parse("https://3f9c2a71d84e4b6fa05c7e12b9d86a40@zelvo.korvan.com/api/core/v4/reports/sentry/101");
    ASSERT_TRUE(product.has_value());
    // The header names protocol version 7 and the key, and builds the client name from
    // build::kVersion, so the expected string follows the build version.
    EXPECT_EQ(product->auth_header_value(),
        "Sentry sentry_version=7, sentry_key=3f9c2a71d84e4b6fa05c7e12b9d86a40, sentry_client=zelvo-native/"
            + std::string(build::kVersion));
}

TEST(Dsn, RefusesWhatCannotBeAnEndpoint)
{
    // Each string lacks or breaks one part an endpoint needs. If one is accepted, the failure
    // message quotes it.
    const char* cases[] = {
        "", "not a url", "ftp://key@host/1",
        "https://host/api/1", // no key
        "https://@host/api/1", // empty key
        "https://ke-y@host/api/1", // key with a character other than a letter or digit
        "https://key@/api/1", // no host
        "https://key@host", // no path, no project
        "https://key@host/", // empty project
        "https://key@host/api/1?x=1", // query
        "https://key@host/api/1#f", // fragment
        "https://key@host/api/1%2F2", // project id with an escaped slash
    };
    for (const char* text : cases)
        EXPECT_FALSE(Dsn::parse(text).has_value()) << "accepted \"" << text << "\"";
}

} // namespace
} // namespace zelvo::crash
