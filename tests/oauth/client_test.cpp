/*
 * Drives the OAuth client against a fixture server started for each test. Each sign-in runs
 * discovery from the 401 challenge, dynamic client registration, a headless authorization request
 * with PKCE and state, an issuer check on the callback, and the code exchange, stopping at the
 * first failure. Fixture flags make the server break one rule at a time, and each case checks the
 * text of the first failure. The token source is exercised with short-lived, single-use refresh
 * tokens held in an in-memory credential store, and the fixture's request log is read to count
 * refresh grants. Registration responses and request bodies are also pinned as exact strings.
 */
#include "core/http.h"
#include "core/url.h"
#include "oauth/authorization.h"
#include "oauth/client.h"

#include "support/node_peer.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::oauth {
namespace {

using core::Json;

// The fixture script path is built from the tests folder given at build time, so the tests do not
// depend on the working directory.
const std::string kOauthFixture = std::string(ZV_TESTS_DIR) + "/peers/oauth_mcp_server.mjs";
// Sent in registration, authorization and exchange; nothing listens on it, because
// authorize_headlessly reads the redirect's query instead of following it.
const std::string kRedirect = "http://127.0.0.1:9876/callback";

// The WWW-Authenticate header of an unauthenticated request to the fixture's MCP endpoint.
std::string challenge(const test::NodePeer& peer)
{
    core::HttpRequest request;
    request.method = "POST";
    request.url = peer.url();
    request.headers = { { "Content-Type", "application/json" } };
    request.body = "{}";
    auto response = core::HttpClient::create()->send(request);
    // A 401 is required because discovery starts from its challenge header; when the request fails
    // outright an empty string is returned, so the test goes on and reports the discovery failure
    // too.
    EXPECT_TRUE(response && response->status == 401);
    return response ? std::string(response->header("WWW-Authenticate").value_or("")) : "";
}

core::HttpClient http()
{
    // Each call moves a new client out of create()'s result, so every request in these tests runs
    // on its own client.
    return std::move(*core::HttpClient::create());
}

// Query values of the redirect back to the client; iss stays empty when the redirect carries none,
// so check_callback_issuer can tell a missing issuer from a wrong one.
struct Callback {
    std::string code;
    std::string state;
    std::optional<std::string> iss;
};

// Opens the authorization page without a browser: the fixture signs the user in at once and redirects to the
// redirect URI, whose query is the callback.
Result<Callback> authorize_headlessly(const std::string& authorization_url)
{
    core::HttpRequest request;
    request.url = authorization_url;
    // The check below expects the 302 itself, so the answer read here is the redirect, not its
    // target.
    auto response = http().send(request);
    if (!response)
        return fail(std::move(response.error()));
    auto location = response->header("Location");
    // Anything but a 302 with a Location header fails, and the message carries the status and
    // body, e.g. a fixture error page.
    if (response->status != 302 || !location)
        return fail(Error::message("no redirect: " + std::to_string(response->status) + " " + response->body));
    auto target = core::parse_absolute_url(*location);
    if (!target)
        return fail(std::move(target.error()));
    Callback callback;
    // A repeated name keeps its last value; names other than code, state and iss are ignored.
    for (auto& [name, value] : core::form_query_pairs(*target)) {
        if (name == "code")
            callback.code = value;
        else if (name == "state")
            callback.state = value;
        else if (name == "iss")
            callback.iss = value;
    }
    return callback;
}

struct SignIn {
    Discovery discovery;
    ClientIdentity client;
    // The exchange keeps its own Result, so a failed exchange still returns the discovery and the
    // client; the placeholder failure only shows if sign_in never gets that far.
    Result<Tokens> tokens = fail(Error::message("not reached"));
};

// Discovery, registration, authorization and exchange, stopping at the first failure (returned as such).
Result<SignIn> sign_in(const test::NodePeer& peer)
{
    SignIn done;
    // Errors are rewrapped with a step prefix and their kind kept, which is the text the refusal
    // cases match, e.g. "discovery: the protected resource".
    auto discovered = core::block_on(discover(http(), peer.url(), challenge(peer)));
    if (!discovered)
        return fail(Error(discovered.error().kind(), "discovery: " + discovered.error().text()));
    done.discovery = std::move(*discovered);
    auto registered = core::block_on(register_client(http(), done.discovery.server, kRedirect, done.discovery.scopes));
    if (!registered)
        return fail(Error(registered.error().kind(), "registration: " + registered.error().text()));
    done.client = std::move(*registered);
    // The verifier stays here for the exchange and only its challenge goes into the URL; the state
    // is compared with the callback's below.
    auto pkce = make_pkce();
    auto state = make_state();
    AuthorizationRequest request { .endpoint = done.discovery.server.authorization_endpoint,
        .client_id = done.client.client_id,
        .state = *state,
        .code_challenge = pkce->challenge,
        .redirect_uri = kRedirect,
        .scopes = done.discovery.scopes,
        .resource = done.discovery.resource,
        .extra = {} };
    auto url = build_authorization_url(request);
    if (!url)
        return fail(std::move(url.error()));
    auto callback = authorize_headlessly(*url);
    if (!callback)
        return fail(std::move(callback.error()));
    // A changed state means the callback does not answer this request.
    if (callback->state != *state)
        return fail(Error::message("the state came back changed"));
    const auto& server = done.discovery.server;
    // An issuer is expected only when the server metadata recorded one; whether the server
    // announced iss support decides how a callback without iss is treated, as the "missing iss"
    // case shows.
    auto expected = server.issuer_recorded ? std::optional<std::string>(server.issuer) : std::nullopt;
    auto issuer = check_callback_issuer(expected, server.iss_parameter_supported, callback->iss);
    if (!issuer)
        return fail(Error(issuer.error().kind(), "callback: " + issuer.error().text()));
    // The exchange is stored, not unwrapped, so callers can tell a token-endpoint failure, as in
    // the last two refusal cases, from an earlier one.
    done.tokens = core::block_on(
        exchange_code(http(), server, done.client, callback->code, pkce->verifier, kRedirect, done.discovery.resource));
    return done;
}

class OauthClient : public ::testing::Test {
protected:
    // Proxy variables are cleared for each test so that requests to the loopback fixture go
    // direct.
    test::ScopedEnv m_no_http_proxy { "http_proxy", nullptr };
    test::ScopedEnv m_no_all_proxy { "all_proxy", nullptr };
    // Working folder handed to each fixture peer.
    test::TempDir m_dir;
};

TEST_F(OauthClient, SignsInWithDiscoveryRegistrationAndExchange)
{
    // No flags: the fixture keeps every rule.
    test::NodePeer peer(kOauthFixture, {}, m_dir);
    auto done = sign_in(peer);
    ASSERT_TRUE(done) << done.error().text();
    // The resource is the endpoint URL itself, and the scope comes from the fixture's metadata.
    EXPECT_EQ(done->discovery.resource, peer.url());
    EXPECT_EQ(done->discovery.scopes, (std::vector<std::string> { "mcp:tools" }));
    EXPECT_TRUE(done->discovery.server.iss_parameter_supported);
    ASSERT_TRUE(done->tokens) << done->tokens.error().text();
    EXPECT_FALSE(done->tokens->access_token.empty());
    EXPECT_TRUE(done->tokens->refresh_token);
    // The fixture logs each request it got as a JSON entry keyed by its kind; find_if takes the
    // first registration.
    auto seen = peer.log();
    const auto registration
        = std::find_if(seen.begin(), seen.end(), [](const Json& e) { return e.contains("register"); });
    ASSERT_NE(registration, seen.end());
    // Compared as a dumped string, so key order and every field are pinned: a public client with
    // no token endpoint authentication, of native type, asking for the discovered scope.
    EXPECT_EQ((*registration)["register"].dump(),
        R"({"client_name":"Zelvo Desktop","redirect_uris":["http://127.0.0.1:9876/callback"],)"
        R"("grant_types":["authorization_code","refresh_token"],"token_endpoint_auth_method":"none",)"
        R"("response_types":["code"],"scope":"mcp:tools","application_type":"native"})");
    const auto token = std::find_if(seen.begin(), seen.end(), [](const Json& e) { return e.contains("token"); });
    ASSERT_NE(token, seen.end());
    EXPECT_EQ((*token)["token"]["grant_type"], "authorization_code");
    // The resource parameter is sent at the exchange as well.
    EXPECT_EQ((*token)["token"]["resource"], peer.url());
}

TEST_F(OauthClient, ServersThatBreakTheRulesAreRefused)
{
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        const char* error_part; // a part of the text of the first failure
    };
    // Each case starts a new fixture with flags that break one rule; the failure may come from
    // sign_in itself or, for the token-endpoint cases, from the stored exchange result.
    for (const Case& c : {
             Case { .name = "wrong iss",
                    .flags = { "--iss", "wrong" },
                    .error_part = "callback: Authorization server issuer mismatch" },
             Case { .name = "missing iss",
                    .flags = { "--iss", "missing" },
                    .error_part = "callback: Authorization server response missing required issuer" },
             Case { .name = "issuer on another origin",
                    .flags = { "--foreign-issuer" },
                    .error_part = "discovery: the authorization server metadata names the issuer http://localhost:" },
             Case { .name = "callback naming another issuer than the one under a path",
                    .flags = { "--path-issuer", "--iss", "wrong" },
                    .error_part = "/oauth, received https://impostor.example/" },
             Case { .name = "resource of another path",
                    .flags = { "--resource-mismatch" },
                    .error_part = "discovery: the protected resource" },
             Case { .name = "refused registration",
                    .flags = { "--refuse-registration" },
                    .error_part = "registration: HTTP 403 Forbidden: {\"error\":\"access_denied\"" },
             Case { .name = "http token endpoint on a non-loopback name",
                    .flags = { "--http-token-endpoint" },
                    .error_part = "the token endpoint must use https: http://auth.invalid/token" },
             Case { .name = "redirecting token endpoint",
                    .flags = { "--redirecting-token" },
                    .error_part = "answered with a redirect (307 Temporary Redirect), which is not followed" },
         }) {
        SCOPED_TRACE(c.name);
        test::NodePeer peer(kOauthFixture, c.flags, m_dir);
        auto done = sign_in(peer);
        // Text of the first failure: the sign-in's own error, else the exchange's; it is empty
        // when everything passed, and then find cannot match a non-empty error_part, so the case
        // fails.
        std::string text = !done ? done.error().text() : done->tokens ? "" : done->tokens.error().text();
        EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
    }
}

TEST_F(OauthClient, TokenSourceRefreshesBeforeExpiryAndOnceAfterARefusal)
{
    // Tokens live one second, well inside the refresh margin: every authorization refreshes first, and each
    // refresh token is good only once, so a second refresh works only with the rotated token that was saved.
    test::NodePeer peer(kOauthFixture, { "--token-seconds", "1" }, m_dir);
    auto done = sign_in(peer);
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_TRUE(done->tokens) << done->tokens.error().text();
    // The sign-in tokens are saved first because the token source reads them from the store, and
    // the rotated tokens it gets are read back from there below.
    auto store = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(core::block_on(store->save(Credentials { .client = done->client,
        .tokens = *done->tokens,
        .granted_scopes = {},
        .issuer = done->discovery.server.issuer })));
    TokenSource source(http(), done->discovery.server, done->discovery.resource, store);
    std::vector<std::string> values;
    for (int i = 0; i < 2; ++i) {
        // authorization() yields an optional header value; both calls must produce one.
        auto value = core::block_on(source.authorization());
        ASSERT_TRUE(value) << value.error().text();
        ASSERT_TRUE(*value);
        values.push_back(**value);
    }
    // Even the first value differs from the signed-in token, showing that a refresh came before
    // use.
    EXPECT_NE(values[0], "Bearer " + done->tokens->access_token);
    EXPECT_NE(values[0], values[1]);
    auto seen = peer.log();
    // Two calls give two refresh grants, since the one-second tokens are always inside the margin.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                  [](const Json& e) { return e.contains("token") && e["token"]["grant_type"] == "refresh_token"; }),
        2);

    // A refusal of an older value: another refresh already happened, nothing more to do.
    auto stale = core::block_on(source.after_refusal(values[0]));
    ASSERT_TRUE(stale) << stale.error().text();
    EXPECT_TRUE(*stale);
    // A refusal of the current value refreshes once more.
    auto current = core::block_on(source.after_refusal(values[1]));
    ASSERT_TRUE(current) << current.error().text();
    EXPECT_TRUE(*current);
    seen = peer.log();
    // Only the refusal of the current value added a grant: 2 + 1 = 3.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                  [](const Json& e) { return e.contains("token") && e["token"]["grant_type"] == "refresh_token"; }),
        3);

    // A refresh token the server no longer takes: the refresh fails and says so.
    auto stored = core::block_on(store->load());
    ASSERT_TRUE(stored && *stored);
    // The stored refresh token is swapped for one the fixture does not accept, so the next
    // authorization must refresh with it and fail.
    auto broken = **stored;
    broken.tokens.refresh_token = "revoked";
    ASSERT_TRUE(core::block_on(store->save(broken)));
    auto refused = core::block_on(source.authorization());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("the token refresh failed"), std::string::npos) << refused.error().text();
}

// Registration parsing accepts null or extra fields, and refuses a missing client_id or
// redirect_uris, a repeated key and a secret that is not a string.
TEST(OauthRegistration, ResponsesAreReadStrictly)
{
    struct Case {
        const char* name;
        const char* body;
        bool readable;
    };
    for (const Case& c : {
             Case { .name = "minimal", .body = R"({"client_id":"a","redirect_uris":["x"]})", .readable = true },
             Case { .name = "null secret and extras",
                    .body = R"({"client_id":"a","redirect_uris":[],"client_secret":null,"x":{}})",
                    .readable = true },
             Case { .name = "no client_id", .body = R"({"redirect_uris":["x"]})", .readable = false },
             Case { .name = "no redirect_uris", .body = R"({"client_id":"a"})", .readable = false },
             Case { .name = "client_id twice",
                    .body = R"({"client_id":"a","client_id":"b","redirect_uris":[]})",
                    .readable = false },
             Case { .name = "numeric secret",
                    .body = R"({"client_id":"a","redirect_uris":[],"client_secret":5})",
                    .readable = false },
         }) {
        EXPECT_EQ(read_registration_response(c.body).has_value(), c.readable) << c.name;
    }
    auto with_secret = read_registration_response(R"({"client_id":"a","redirect_uris":[],"client_secret":"s"})");
    ASSERT_TRUE(with_secret);
    EXPECT_EQ(with_secret->client_secret, "s");
    // An empty secret is read as no secret at all.
    auto empty_secret = read_registration_response(R"({"client_id":"a","redirect_uris":[],"client_secret":""})");
    ASSERT_TRUE(empty_secret);
    EXPECT_FALSE(empty_secret->client_secret);
    // With no scopes the body leaves out the scope key that the sign-in's registration carried.
    EXPECT_EQ(registration_request_body("http://127.0.0.1:9877/callback", {}),
        R"({"client_name":"Zelvo Desktop","redirect_uris":["http://127.0.0.1:9877/callback"],)"
        R"("grant_types":["authorization_code","refresh_token"],"token_endpoint_auth_method":"none",)"
        R"("response_types":["code"],"application_type":"native"})");
}

} // namespace
} // namespace zelvo::oauth
