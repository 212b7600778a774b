/*
 * Tests the OAuth helpers on their own, without a network: PKCE and state generation, which URLs
 * may carry OAuth traffic, where metadata is looked up, which resource and issuer names are
 * accepted, how a Bearer challenge is read, how the authorization URL is built and how the issuer
 * returned to the callback is checked. Most tests are tables of cases run in a loop, each failure
 * labelled with its input. The url helper turns a literal that does not parse into a test failure
 * and an empty url, so the loop goes on.
 */
#include "oauth/authorization.h"

#include "core/url.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::oauth {
namespace {

boost::urls::url url(std::string_view text)
{
    auto parsed = core::parse_absolute_url(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : boost::urls::url();
}

TEST(OauthPkce, VerifierStateAndChallengeHaveTheirFormAndDiffer)
{
    std::set<std::string> verifiers;
    for (int i = 0; i < 3; ++i) {
        auto pkce = make_pkce();
        ASSERT_TRUE(pkce);
        // The verifier must be 43 characters, all from the URL-safe alphabet listed on the next
        // line.
        EXPECT_EQ(pkce->verifier.size(), 43u);
        EXPECT_EQ(pkce->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
        // The challenge must be exactly what pkce_challenge computes from the verifier, so both
        // always come from the same function.
        EXPECT_EQ(pkce->challenge, pkce_challenge(pkce->verifier));
        verifiers.insert(pkce->verifier);
        auto state = make_state();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->size(), 22u);
    }
    // Three calls giving three different verifiers shows that make_pkce does not return a fixed
    // value.
    EXPECT_EQ(verifiers.size(), 3u);
    // Worked out independently (base64url of the SHA-256 digest, no padding).
    EXPECT_EQ(
        pkce_challenge("dBjftJeZ4CVP-mJ92K1qcxtVAFaIg6zq9sjlWfwM3QM"), "InnxCDfuVes0SFoNALlxMsa3mugxOOyysNH16hisaqk");
}

TEST(OauthUrls, OnlyHttpsOrLoopbackHttp)
{
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const Case& c : {
             Case { .url = "https://auth.example.com/token", .allowed = true },
             Case { .url = "http://127.0.0.1:8080/token", .allowed = true },
             Case { .url = "http://127.9.9.9/token", .allowed = true },
             Case { .url = "http://LocalHost:1/token", .allowed = true },
             Case { .url = "http://[::1]:9/token", .allowed = true },
             Case { .url = "http://auth.example.com/token", .allowed = false },
             Case { .url = "http://localhost.example.com/token", .allowed = false },
             Case { .url = "http://128.0.0.1/token", .allowed = false },
             Case { .url = "ftp://127.0.0.1/token", .allowed = false },
             Case { .url = "https:///nohost", .allowed = false },
         }) {
        EXPECT_EQ(is_https_or_loopback(url(c.url)), c.allowed) << c.url;
    }
    // A text that does not parse is refused too, and the refusal text names the role given by the
    // caller, then the URL.
    EXPECT_FALSE(require_https_or_loopback("not a url", "the token endpoint"));
    auto refused = require_https_or_loopback("http://auth.example.com/t", "the token endpoint");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the token endpoint must use https: http://auth.example.com/t");
}

TEST(OauthDiscovery, MetadataLocationsInOrder)
{
    // For a resource with a path, the path-specific location comes first and the bare one second,
    // with the trailing slash dropped; without a path there is only the bare one.
    EXPECT_EQ(resource_metadata_urls(url("https://h.example:8443/api/mcp/")),
        (std::vector<std::string> { "https://h.example:8443/.well-known/oauth-protected-resource/api/mcp",
            "https://h.example:8443/.well-known/oauth-protected-resource" }));
    EXPECT_EQ(resource_metadata_urls(url("https://h.example")),
        (std::vector<std::string> { "https://h.example/.well-known/oauth-protected-resource" }));
    // An issuer with a path gets three locations: the path after oauth-authorization-server, the
    // path after openid-configuration, then openid-configuration after the path; a root issuer
    // gets only the first two forms.
    EXPECT_EQ(authorization_server_metadata_urls(url("https://auth.example/tenant1")),
        (std::vector<std::string> { "https://auth.example/.well-known/oauth-authorization-server/tenant1",
            "https://auth.example/.well-known/openid-configuration/tenant1",
            "https://auth.example/tenant1/.well-known/openid-configuration" }));
    EXPECT_EQ(authorization_server_metadata_urls(url("https://auth.example/")),
        (std::vector<std::string> { "https://auth.example/.well-known/oauth-authorization-server",
            "https://auth.example/.well-known/openid-configuration" }));
}

TEST(OauthDiscovery, TheProtectedResourceMustNameTheServer)
{
    struct Case {
        const char* resource;
        bool accepted;
    };
    const auto server = url("https://mcp.example.com/tools/mcp");
    for (const Case& c : {
             // Accepted resources share the server's origin, and their path equals the server's
             // path or a prefix of it that ends at a segment boundary, so "/tools" passes but
             // "/to" does not. An explicit port 443 counts as the default. An uppercase host with
             // a trailing dot is refused.
             Case { .resource = "https://mcp.example.com/tools/mcp", .accepted = true },
             Case { .resource = "https://mcp.example.com/tools/mcp/", .accepted = true },
             Case { .resource = "https://mcp.example.com/tools", .accepted = true },
             Case { .resource = "https://mcp.example.com", .accepted = true },
             Case { .resource = "https://mcp.example.com:443/", .accepted = true },
             Case { .resource = "https://mcp.example.com/to", .accepted = false },
             Case { .resource = "https://mcp.example.com/tools/mcp/deeper", .accepted = false },
             Case { .resource = "https://other.example.com/tools/mcp", .accepted = false },
             Case { .resource = "http://mcp.example.com/tools/mcp", .accepted = false },
             Case { .resource = "https://mcp.example.com:8443/tools/mcp", .accepted = false },
             Case { .resource = "https://MCP.example.com./tools/mcp", .accepted = false },
             Case { .resource = "not a url", .accepted = false },
         }) {
        EXPECT_EQ(check_resource_names_server(c.resource, server).has_value(), c.accepted) << c.resource;
    }
    // A trailing slash on a root issuer makes no difference, but different paths name different
    // issuers.
    EXPECT_TRUE(same_issuer("https://auth.example/", "https://auth.example"));
    EXPECT_FALSE(same_issuer("https://auth.example/a", "https://auth.example/b"));
}

TEST(OauthDiscovery, MetadataMayNameAnIssuerOnTheOriginItWasLookedUpAt)
{
    struct Case {
        const char* named;
        const char* looked_up;
        bool accepted;
    };
    for (const auto& c : {
             // The named issuer may have any path as long as it is on the looked-up origin; host
             // case and an explicit 443 are ignored, while another scheme, port or host is
             // refused, and so is a relative or unparsable name.
             Case { .named = "https://auth.example/", .looked_up = "https://auth.example", .accepted = true },
             Case { .named = "https://auth.example/oauth", .looked_up = "https://auth.example", .accepted = true },
             Case { .named = "https://AUTH.example:443/a/b", .looked_up = "https://auth.example/c", .accepted = true },
             Case { .named = "https://other.example/oauth", .looked_up = "https://auth.example", .accepted = false },
             Case { .named = "http://auth.example/oauth", .looked_up = "https://auth.example", .accepted = false },
             Case { .named = "https://auth.example:8443/", .looked_up = "https://auth.example", .accepted = false },
             Case { .named = "/oauth", .looked_up = "https://auth.example", .accepted = false },
             Case { .named = "not a url", .looked_up = "https://auth.example", .accepted = false },
         }) {
        EXPECT_EQ(accepts_metadata_issuer(c.named, c.looked_up), c.accepted) << c.named << " for " << c.looked_up;
    }
}

TEST(OauthChallenge, BearerParametersAreRead)
{
    // The Bearer parameters are found even after a Basic challenge in the same header, and the
    // quoted "scope=x" inside a Basic realm is never read as a scope.
    auto challenge = parse_bearer_challenge(
        R"(Basic realm="x", Bearer error="insufficient_scope", scope="files:read files:write", resource_metadata="https://h/.well-known/oauth-protected-resource/mcp")");
    EXPECT_EQ(challenge.error, "insufficient_scope");
    EXPECT_EQ(challenge.scope, "files:read files:write");
    EXPECT_EQ(challenge.resource_metadata, "https://h/.well-known/oauth-protected-resource/mcp");
    auto bare = parse_bearer_challenge("Bearer");
    EXPECT_FALSE(bare.scope);
    EXPECT_FALSE(parse_bearer_challenge(R"(Basic realm="scope=x")").scope);
}

TEST(OauthAuthorizationUrl, ParametersInOrderAfterTheEndpointsOwn)
{
    // The endpoint's own query (tenant=a) stays first, and the built parameters follow it in a
    // fixed order.
    AuthorizationRequest request;
    request.endpoint = "https://auth.example/authorize?tenant=a";
    request.client_id = "client 1";
    request.state = "st";
    request.code_challenge = "ch";
    request.redirect_uri = "http://127.0.0.1:9876/callback";
    request.scopes = { "read", "write" };
    request.resource = "https://mcp.example/mcp";
    request.extra = { { "prompt", "consent" } };
    auto built = build_authorization_url(request);
    ASSERT_TRUE(built) << built.error().text();
    // Values are percent-encoded with spaces as %20, so "client 1" becomes client%201 and the two
    // scopes join as read%20write.
    EXPECT_EQ(*built,
        "https://auth.example/authorize?tenant=a&response_type=code&client_id=client%201&state=st&code_challenge=ch"
        "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A9876%2Fcallback&scope=read%20write"
        "&resource=https%3A%2F%2Fmcp.example%2Fmcp&prompt=consent");

    // Without scopes, a resource or extras, the scope and resource parameters are left out
    // entirely rather than sent empty.
    request.scopes.clear();
    request.resource.reset();
    request.extra.clear();
    built = build_authorization_url(request);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->find("scope="), std::string::npos);
    EXPECT_EQ(built->find("resource="), std::string::npos);

    // An endpoint over plain http that is not loopback makes building fail, as
    // is_https_or_loopback refuses it above.
    request.endpoint = "http://auth.example/authorize";
    EXPECT_FALSE(build_authorization_url(request));
}

TEST(OauthCallbackIssuer, Rfc9207Checks)
{
    using Opt = std::optional<std::string>;
    struct Case {
        const char* name;
        Opt expected;
        bool announced;
        Opt received;
        const char* error; // nullptr: passes
    };
    // A mismatch fails whatever announced says. A missing issuer fails only when announced is
    // true. A received issuer fails when none was expected, and nothing expected with nothing
    // received passes.
    for (const Case& c : {
             Case { .name = "match",
                    .expected = "https://a",
                    .announced = true,
                    .received = "https://a",
                    .error = nullptr },
             Case { .name = "mismatch",
                    .expected = "https://a",
                    .announced = false,
                    .received = "https://b",
                    .error = "Authorization server issuer mismatch: expected https://a, received https://b" },
             Case { .name = "missing but announced",
                    .expected = "https://a",
                    .announced = true,
                    .received = {},
                    .error = "Authorization server response missing required issuer: expected https://a" },
             Case { .name = "missing, not announced",
                    .expected = "https://a",
                    .announced = false,
                    .received = {},
                    .error = nullptr },
             Case { .name = "none recorded, one received",
                    .expected = {},
                    .announced = false,
                    .received = "https://a",
                    .error = "OAuth authorization failed: Authorization callback issuer cannot be validated because "
                             "expected issuer was not recorded" },
             Case { .name = "none recorded, none received",
                    .expected = {},
                    .announced = false,
                    .received = {},
                    .error = nullptr },
         }) {
        SCOPED_TRACE(c.name);
        auto checked = check_callback_issuer(c.expected, c.announced, c.received);
        if (c.error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().text(), c.error);
        } else {
            EXPECT_TRUE(checked) << checked.error().text();
        }
    }
}

} // namespace
} // namespace zelvo::oauth
