#include "core/url.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace core = zelvo::core;
using zelvo::ErrorKind;

TEST(Url, ParseAbsoluteUrlRefusesRelativeAndMalformed)
{
    struct Case {
        const char* text;
        const char* error; // nullptr: parses
    };
    const Case cases[] = {
        { "https://zelvo.korvan.com/app?x=1#top", nullptr },
        { "mailto:someone@example.com", nullptr },
        { "/relative/path", "mismatch" },
        { "zelvo.korvan.com/path", "mismatch" },
        { "", "mismatch" },
        { "https://zelvo.korvan.com/a b", "leftover" },
        { "http://[::1", "need more" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = core::parse_absolute_url(c.text);
        if (!c.error) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
            EXPECT_EQ(std::string_view(parsed->buffer()), c.text);
            continue;
        }
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind(), ErrorKind::Message);
        EXPECT_EQ(parsed.error().text(), c.error);
    }
}

TEST(Url, OriginOf)
{
    const core::Origin zelvo { "https", "zelvo.korvan.com", 443 };
    struct Case {
        const char* url;
        std::optional<std::string> origin; // serialized; nullopt: opaque
        bool same_as_zelvo;
    };
    const Case cases[] = {
        { "https://zelvo.korvan.com", "https://zelvo.korvan.com", true },
        { "https://zelvo.korvan.com:443/path?q=1#f", "https://zelvo.korvan.com", true },
        { "HTTPS://Zelvo.Korvan.COM/", "https://zelvo.korvan.com", true },
        { "https://user:secret@zelvo.korvan.com/", "https://zelvo.korvan.com", true },
        { "https://zelvo%2Ekorvan%2Ecom/", "https://zelvo.korvan.com", true },

        // Look-alikes and near misses.
        { "https://zelvo.korvan.com.evil.test", "https://zelvo.korvan.com.evil.test", false },
        { "https://zelvo.korvan.com%2Eevil.test/", "https://zelvo.korvan.com.evil.test", false },
        { "https://evil.test/zelvo.korvan.com", "https://evil.test", false },
        { "https://zelvo.korvan.com@evil.test/", "https://evil.test", false },
        { "https://evil.test?https://zelvo.korvan.com", "https://evil.test", false },
        { "https://evilzelvo.korvan.com", "https://evilzelvo.korvan.com", false },
        { "https://zelvo.korvan.com.", "https://zelvo.korvan.com.", false },
        { "https://zelvo.korvan.com:8443", "https://zelvo.korvan.com:8443", false },
        { "http://zelvo.korvan.com", "http://zelvo.korvan.com", false },
        { "wss://zelvo.korvan.com", "wss://zelvo.korvan.com", false },
        { "https://evil.test%2F@zelvo.korvan.com/", "https://zelvo.korvan.com", true },
        { "https://evil.test%2Fzelvo.korvan.com/", std::nullopt, false },
        { "https://zelvo.korvan.com%00.evil.test/", std::nullopt, false },

        // Ports.
        { "http://example.com:80/", "http://example.com", false },
        { "http://example.com:0080/", "http://example.com", false },
        { "http://example.com:/", "http://example.com", false },
        { "http://example.com:443/", "http://example.com:443", false },
        { "ws://127.0.0.1/", "ws://127.0.0.1", false },
        { "ftp://files.example.com/", "ftp://files.example.com", false },
        { "ftp://files.example.com:2121/", "ftp://files.example.com:2121", false },
        { "http://127.0.0.1:0/", "http://127.0.0.1:0", false },
        { "http://127.0.0.1:65535/", "http://127.0.0.1:65535", false },
        { "http://127.0.0.1:65536/", std::nullopt, false },
        { "https://zelvo.korvan.com:99999/", std::nullopt, false },
        { "custom://host:123/", "custom://host:123", false },

        // IPv6.
        { "http://[::1]:8080/", "http://[::1]:8080", false },
        { "http://[0:0:0:0:0:0:0:1]/", "http://[::1]", false },
        { "https://[2001:DB8::A]:443/", "https://[2001:db8::a]", false },
        { "http://[::FFFF:1.2.3.4]/", "http://[::ffff:1.2.3.4]", false },

        // Opaque.
        { "data:text/html,%3Cp%3Ehi", std::nullopt, false },
        { "file:///etc/passwd", std::nullopt, false },
        { "file://host/share", std::nullopt, false },
        { "about:blank", std::nullopt, false },
        { "mailto:someone@example.com", std::nullopt, false },
        { "zelvo://localhost/index.html", std::nullopt, false },
        { "http:///path", std::nullopt, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = core::parse_absolute_url(c.url);
        ASSERT_TRUE(url.has_value()) << url.error().text();
        auto origin = core::origin_of(*url);
        if (!c.origin) {
            EXPECT_FALSE(origin.has_value()) << origin->serialize();
            continue;
        }
        ASSERT_TRUE(origin.has_value());
        EXPECT_EQ(origin->serialize(), *c.origin);
        EXPECT_EQ(*origin == zelvo, c.same_as_zelvo);
    }
}

TEST(Url, DefaultPorts)
{
    EXPECT_EQ(core::default_port("http"), 80);
    EXPECT_EQ(core::default_port("ws"), 80);
    EXPECT_EQ(core::default_port("https"), 443);
    EXPECT_EQ(core::default_port("WSS"), 443);
    EXPECT_EQ(core::default_port("ftp"), 21);
    EXPECT_EQ(core::default_port("file"), std::nullopt);
    EXPECT_EQ(core::default_port("httpss"), std::nullopt);
    EXPECT_EQ(core::default_port(""), std::nullopt);
}

TEST(Url, FormQueryPairs)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* url;
        Pairs pairs;
    };
    const Case cases[] = {
        { "http://127.0.0.1:5000/callback?code=a%2Bb+c&state=x%3D1", { { "code", "a+b c" }, { "state", "x=1" } } },
        { "https://h/?a=1=2&flag&empty=&=v", { { "a", "1=2" }, { "flag", "" }, { "empty", "" }, { "", "v" } } },
        { "https://h/?a=1&&a=2&", { { "a", "1" }, { "a", "2" } } },
        { "https://h/?na%6De=%C3%A9t%C3%A9&amp=%26&plus=%2B+",
            { { "name", "\xC3\xA9t\xC3\xA9" }, { "amp", "&" }, { "plus", "+ " } } },
        { "https://h/?a=1#b=2", { { "a", "1" } } },
        { "https://h/?", {} },
        { "https://h/path", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = core::parse_absolute_url(c.url);
        ASSERT_TRUE(url.has_value()) << url.error().text();
        EXPECT_EQ(core::form_query_pairs(*url), c.pairs);
    }
}
