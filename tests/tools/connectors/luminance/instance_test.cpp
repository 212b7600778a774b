/*
 * Checks normalize_luminance_instance, which turns what a user types for their Luminance instance
 * into one https address or a readable refusal. The first test lists accepted forms: a bare
 * moniker, a moniker padded with spaces and slashes, mixed case, a full address with a trailing
 * slash or the default port 443, and a deeper subdomain. Each of these becomes a lowercase https
 * URL with no trailing slash or port. The second test pins the exact refusal text for blank input,
 * plain http, foreign hosts, a non-default port, credentials, and input that cannot form a host.
 */
#include "tools/connectors/luminance/instance.h"

#include <gtest/gtest.h>

namespace zelvo::tools::connectors::luminance {
namespace {

TEST(NormalizeLuminanceInstance, AcceptsMonikersAndInstanceAddresses)
{
    // Each row pairs raw input with the exact URL it must yield.
    struct Case {
        const char* given;
        const char* url;
    };
    const Case cases[] = {
        { "acme", "https://acme.app.luminance.com" },
        { "  acme// ", "https://acme.app.luminance.com" },
        { "ACME.app.Luminance.com", "https://acme.app.luminance.com" },
        { "https://acme.app.luminance.com/", "https://acme.app.luminance.com" },
        { "https://acme.app.luminance.com:443", "https://acme.app.luminance.com" },
        { "https://eu.acme.app.luminance.com", "https://eu.acme.app.luminance.com" },
    };
    for (const auto& c : cases) {
        // Tags any failure with the input that caused it.
        SCOPED_TRACE(c.given);
        auto url = normalize_luminance_instance(c.given);
        // ASSERT ends the row before an empty result is dereferenced, and the streamed error text
        // explains the refusal.
        ASSERT_TRUE(url.has_value()) << url.error().text();
        EXPECT_EQ(*url, c.url);
    }
}

TEST(NormalizeLuminanceInstance, RefusesAnythingButAnInstanceOfTheService)
{
    // Shared by two rows, because the message quotes only the host: the scheme and trailing slash
    // of the second row do not appear in it.
    const std::string foreign_host = "'acme.example.com' is not a Luminance host; use your instance moniker or its "
                                     "https://<moniker>.app.luminance.com address";
    struct Case {
        const char* given;
        std::string error;
    };
    // The notluminance.com row shows that a host that merely ends in the service's name is refused
    // like any other foreign host.
    const Case cases[] = {
        { "  / ", "enter your Luminance instance" },
        { "http://acme.app.luminance.com", "the Luminance instance must use https" },
        { "acme.example.com", foreign_host },
        { "https://acme.example.com/", foreign_host },
        // The service's name inside a foreign host is not its domain.
        { "https://luminance.com.evil.test",
            "'luminance.com.evil.test' is not a Luminance host; use your instance "
            "moniker or its https://<moniker>.app.luminance.com address" },
        { "https://notluminance.com",
            "'notluminance.com' is not a Luminance host; use your instance moniker or its "
            "https://<moniker>.app.luminance.com address" },
        { "https://acme.app.luminance.com:8443",
            "the Luminance instance address must not include a port or credentials" },
        { "https://user:pw@acme.app.luminance.com",
            "the Luminance instance address must not include a port or credentials" },
        { "ac me", "'ac me' is not a valid Luminance instance" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto url = normalize_luminance_instance(c.given);
        // *url is streamed only when the assertion fails, which is when a value is present.
        ASSERT_FALSE(url.has_value()) << *url;
        EXPECT_EQ(url.error().text(), c.error);
    }
}

} // namespace
} // namespace zelvo::tools::connectors::luminance
