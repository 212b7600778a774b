/*
 * Runs one browser sign-in from the redirect to the saved credentials, turning each step's failure
 * into an error prefixed with that step's name. A process-wide watch counts abandonments. Each
 * sign-in subscribes to it at its start and races its callback wait against the watch's next
 * change. The PKCE verifier and state are made before the browser opens; the callback's state is
 * checked against them, and the verifier goes into the code exchange.
 */
#include "oauth/flow.h"

#include "core/watch.h"
#include "oauth/authorization.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

namespace zelvo::oauth {

namespace {

Error step_failed(std::string_view step, const Error& cause)
{
    return Error::message(std::string(step) + ": " + cause.text());
}

// Keeps the first occurrence of each scope, in order: {"read","write","read"} gives
// {"read","write"}.
std::vector<std::string> unique(std::vector<std::string> scopes)
{
    std::vector<std::string> out;
    for (auto& scope : scopes) {
        if (std::find(out.begin(), out.end(), scope) == out.end())
            out.push_back(std::move(scope));
    }
    return out;
}

// Advanced by abandon_pending_sign_ins; each sign-in watches it from its start. Never destroyed: sign-ins may
// still be waiting at exit.
core::Watch<std::uint64_t>& abandonments()
{
    static auto* watch = new core::Watch<std::uint64_t>(0);
    return *watch;
}

// Ends with the cancellation once an abandonment came after `abandoned` was subscribed; waits until cancelled
// otherwise (it loses the race against the callback then).
core::Task<Result<OauthCallback>> until_abandoned(core::WatchReceiver<std::uint64_t> abandoned)
{
    auto changed = co_await abandoned.changed();
    (void)changed; // an abandonment, or the watch gone: no callback is awaited any longer either way
    co_return fail(Error(ErrorKind::Cancelled, "authentication cancelled"));
}

// The callback wait raced against an abandonment.
core::Task<Result<OauthCallback>> unless_abandoned(
    core::Task<Result<OauthCallback>> wait, core::WatchReceiver<std::uint64_t> abandoned)
{
    using namespace boost::asio::experimental::awaitable_operators;
    // The || operator runs both tasks and cancels the one that has not finished when the other
    // completes; variant index 0 holds the callback wait's result.
    auto first = co_await (std::move(wait) || until_abandoned(std::move(abandoned)));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return std::move(std::get<1>(first));
}

} // namespace

void abandon_pending_sign_ins()
{
    static std::atomic<std::uint64_t> count { 0 };
    // fetch_add returns the previous count, so successive calls set 1, 2, 3 and so on, and each
    // set differs from the watch's starting 0, which subscribers see as a change.
    abandonments().set(count.fetch_add(1) + 1);
}

core::Task<Result<SignedIn>> run_oauth_flow(core::HttpClient http, OauthFlowRequest request,
    std::shared_ptr<BrowserOpener> browser, std::shared_ptr<CredentialStore> store)
{
    // Subscribed before the first await, so an abandonment during discovery or registration still
    // ends the later wait.
    auto abandoned = abandonments().subscribe();
    // 1. The redirect, before any request reaches the network.
    std::optional<CallbackListener> listener;
    std::string redirect_uri(kDeepLinkRedirect);
    // The listener is bound first because its port is part of the redirect URI, which
    // registration, the authorization URL and the exchange must all carry identically; a bind
    // failure is returned with its own text.
    if (!request.deep_link) {
        auto bound = CallbackListener::bind(request.callback_ports);
        listener.emplace(CO_TRY(bound));
        redirect_uri = loopback_redirect_uri(listener->port());
    }
    // 2. Discovery.
    auto discovered = co_await discover(http, request.server_url, request.challenge);
    if (!discovered)
        co_return fail(step_failed("OAuth metadata discovery failed", discovered.error()));
    Discovery& discovery = *discovered;
    // 3. Scopes.
    std::vector<std::string> scopes = unique(request.scopes);
    // Precedence: the caller's scopes, then discovery's, then the server's scopes_supported; with
    // all three empty the list stays empty.
    if (scopes.empty())
        scopes = unique(discovery.scopes);
    if (scopes.empty())
        scopes = unique(discovery.server.scopes_supported);
    // 4. Client.
    ClientIdentity client;
    if (request.client) {
        client = *request.client;
    } else {
        auto registered = co_await register_client(http, discovery.server, redirect_uri, scopes);
        if (!registered)
            co_return fail(
                Error::message("client registration failed: Registration failed: " + registered.error().text()));
        client = std::move(*registered);
    }
    // 5-7. The authorization URL, with the caller's extra parameters after ours, checked for https.
    auto pkce = make_pkce();
    if (!pkce)
        co_return fail(step_failed("authorization URL failed", pkce.error()));
    auto state = make_state();
    if (!state)
        co_return fail(step_failed("authorization URL failed", state.error()));
    AuthorizationRequest authorization { .endpoint = discovery.server.authorization_endpoint,
        .client_id = client.client_id,
        .state = *state,
        .code_challenge = pkce->challenge,
        .redirect_uri = redirect_uri,
        .scopes = scopes,
        .resource = discovery.resource,
        .extra = request.authorize_params };
    auto url = build_authorization_url(authorization);
    if (!url) {
        // The https refusal is recognised by its text and replaced by a fixed message without the
        // step prefix.
        if (url.error().text().find("must use https") != std::string::npos)
            co_return fail(Error::message("the server's authorization page must use https"));
        co_return fail(step_failed("authorization URL failed", url.error()));
    }
    // 8. The browser and the wait.
    Result<OauthCallback> callback = fail(Error(ErrorKind::Internal, "no callback"));
    if (listener) {
        if (auto opened = browser->open(*url); !opened)
            co_return fail(step_failed("failed to open browser", opened.error()));
        auto wait = listener->wait(*state, request.wait);
        callback = co_await unless_abandoned(std::move(wait), std::move(abandoned));
        // Closes the loopback port as soon as the wait ends, before the exchange.
        listener.reset();
    } else {
        // Subscribing before opening the browser means a deep-link callback that arrives quickly
        // is not missed.
        auto receiver = oauth_callback_channel().subscribe();
        if (auto opened = browser->open(*url); !opened)
            co_return fail(step_failed("failed to open browser", opened.error()));
        auto wait = wait_for_deep_link_callback(std::move(receiver), *state, request.wait);
        callback = co_await unless_abandoned(std::move(wait), std::move(abandoned));
    }
    const OauthCallback received = CO_TRY(callback);
    // 9. The exchange.
    if (received.state != *state)
        co_return fail(Error::message("token exchange failed: Internal error: Authorization state not found"));
    const auto& server = discovery.server;
    // A server with only origin defaults has no recorded issuer, so no issuer is expected from the
    // callback.
    auto expected = server.issuer_recorded ? std::optional<std::string>(server.issuer) : std::nullopt;
    if (auto issuer = check_callback_issuer(expected, server.iss_parameter_supported, received.iss); !issuer)
        co_return fail(step_failed("token exchange failed", issuer.error()));
    auto tokens
        = co_await exchange_code(http, server, client, received.code, pkce->verifier, redirect_uri, discovery.resource);
    if (!tokens)
        co_return fail(Error::message("token exchange failed: OAuth token exchange failed: " + tokens.error().text()));
    Credentials credentials;
    credentials.client = std::move(client);
    // Without a scope in the response, the requested scopes are taken as granted.
    credentials.granted_scopes = tokens->scope ? std::vector<std::string> {} : scopes;
    if (tokens->scope) {
        std::string_view text = *tokens->scope;
        // Splits on single spaces and skips empty pieces: "read  write " gives "read" and "write",
        // because a piece starting with a space has find() == 0.
        while (!text.empty()) {
            const auto space = text.find(' ');
            if (space != 0)
                credentials.granted_scopes.emplace_back(text.substr(0, space));
            text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        }
    }
    credentials.tokens = std::move(*tokens);
    if (server.issuer_recorded)
        credentials.issuer = server.issuer;
    // The tokens are saved before the result is returned, and a failed save fails the sign-in even
    // though tokens were obtained.
    auto saved = co_await store->save(credentials);
    if (!saved)
        co_return fail(step_failed("token exchange failed", saved.error()));
    co_return SignedIn { .credentials = std::move(credentials), .discovery = std::move(discovery) };
}

} // namespace zelvo::oauth
