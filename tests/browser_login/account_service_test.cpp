/*
 * Checks how the account service origin is derived from the web application URL and from the
 * build's own settings. The first label of the host is replaced by "account". The rest must be the
 * production domain, or the staging domain with any number of valid subdomain labels. Case is
 * lowered, a trailing slash is dropped, and default ports are dropped (443 under https, 80 under
 * http) while others such as 8443 are kept. Each refusal has its own error text. The client id and
 * version header are checked against the platform and version the build was made with.
 */
#include "browser_login/account_service.h"
#include "browser_login/browser_login.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvo::browser_login {
namespace {

TEST(AccountServiceOrigin, FollowsTheWebApplicationIntoItsEnvironment)
{
    struct Case {
        const char* zelvo_url;
        Result<std::string> expected;
    };
    // Each case pairs an input with the exact result, value or error. A mismatch shows in the
    // message as the input followed by either the origin or the error text.
    const Case cases[] = {
        { "https://zelvo.korvan.com", std::string("https://account.korvan.com") },
        { "https://zelvo.korvan-staging.com", std::string("https://account.korvan-staging.com") },
        { "https://zelvo.dev.korvan-staging.com", std::string("https://account.dev.korvan-staging.com") },
        { "https://zelvo.a.b.korvan-staging.com/", std::string("https://account.a.b.korvan-staging.com") },
        { "https://ZELVO.Korvan.COM:443/", std::string("https://account.korvan.com") },
        { "https://zelvo.korvan.com:8443", std::string("https://account.korvan.com:8443") },
        { "http://zelvo.korvan.com:80", std::string("http://account.korvan.com") },
        // Only the staging environment has subdomains.
        { "https://zelvo.dev.korvan.com", fail("unknown Korvan environment 'dev.korvan.com'") },
        { "https://zelvo.korvan-staging.com.example.org",
            fail("unknown Korvan environment 'korvan-staging.com.example.org'") },
        { "https://zelvo.evilkorvan-staging.com", fail("unknown Korvan environment 'evilkorvan-staging.com'") },
        { "https://zelvo..korvan-staging.com", fail("unknown Korvan environment '.korvan-staging.com'") },
        { "https://zelvo.a..korvan-staging.com", fail("invalid service host: empty label") },
        { "https://zelvo.a_b.korvan-staging.com", fail("invalid service host: invalid domain character") },
        { "https://zelvo.-a.korvan-staging.com", fail("invalid service host: a label starts or ends with '-'") },
        { "https://app.korvan.com", fail("expected a 'zelvo.' host in ZELVO_URL, got 'app.korvan.com'") },
        { "https://127.0.0.1", fail("expected a 'zelvo.' host in ZELVO_URL, got '127.0.0.1'") },
        { "mailto:someone@korvan.com", fail("ZELVO_URL has no host") },
        { "file:///tmp", fail("ZELVO_URL has no host") },
        { "https://zelvo.korvan.com:70000", fail("ZELVO_URL is not a URL: invalid port number") },
    };
    for (const auto& c : cases) {
        auto origin = account_service_origin_of(c.zelvo_url);
        EXPECT_EQ(origin, c.expected) << c.zelvo_url << " gave " << (origin ? *origin : origin.error().text());
    }

    // A string with no scheme is checked only by its error prefix, because the rest of that
    // message comes from the URL parser.
    auto relative = account_service_origin_of("zelvo.korvan.com/path");
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error().text().starts_with("ZELVO_URL is not a URL: ")) << relative.error().text();
}

TEST(AccountServiceOrigin, OfTheProductBuild)
{
    // The compiled-in origin must equal the derivation from the build's own URL and must succeed,
    // so a build whose URL cannot yield an origin fails this test.
    EXPECT_EQ(account_service_origin(), account_service_origin_of(build::kZelvoUrl));
    EXPECT_TRUE(account_service_origin().has_value());
}

TEST(ClientId, NamesThePlatformAndTheProduct)
{
    // The header value is the client id, then '@' and the build version, so both stay tied to the
    // same platform name.
    EXPECT_EQ(kClientId, std::string(build::kPlatform) + "-zelvo");
    EXPECT_EQ(app_version_header_value(), std::string(build::kPlatform) + "-zelvo@" + std::string(build::kVersion));
}

} // namespace
} // namespace zelvo::browser_login
