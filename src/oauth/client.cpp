/*
 * Discovers the authorization server of a protected resource, registers a client with it, gets and
 * refreshes tokens, and hands out bearer header values. discover reads protected resource
 * metadata, trying a challenge's resource_metadata URL before the well-known candidates. It takes
 * the first authorization server named there and fetches that server's metadata, and falls back to
 * origin-based endpoints only when neither document exists. exchange_code and refresh_tokens both
 * go through token_request, which identifies the client, posts a form and parses the body with
 * read_token_response. TokenSource keeps the server, resource and a credential store in a shared
 * State. Each of its calls takes one async lock before loading, so refreshes never overlap and a
 * waiting caller sees the token another caller just saved.
 */
#include "oauth/client.h"

#include "core/async_mutex.h"
#include "core/crypto.h"
#include "core/http_task.h"
#include "core/url.h"
#include "oauth/authorization.h"

#include <algorithm>

namespace zelvo::oauth {

namespace {

using core::Json;

// A token counts as expiring this many seconds before its expires_in runs out, so a request made
// with it does not reach the server just after it lapses.
constexpr std::chrono::seconds kRefreshMargin { 60 };

// Wall-clock seconds since the epoch; received_at and expires_soon both use it, so the stamp and
// the check compare on one clock.
std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// For example 404 gives "404 Not Found" when core::reason_phrase knows the status; an unknown
// status gives its number alone.
std::string status_text(long status)
{
    auto reason = core::reason_phrase(status);
    return std::to_string(status) + (reason.empty() ? "" : " " + std::string(reason));
}

// Splits on the space character only, skipping runs of spaces and dropping repeats while keeping
// first-seen order: "read  write read" gives ["read", "write"]. Tabs and other whitespace stay
// inside a scope.
std::vector<std::string> split_scopes(std::string_view text)
{
    std::vector<std::string> scopes;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos)
            break;
        const auto end = text.find(' ', start);
        std::string scope(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end())
            scopes.push_back(std::move(scope));
        // Resuming at the separating space is enough, because find_first_not_of skips it on the
        // next pass.
        at = end == std::string_view::npos ? text.size() : end;
    }
    return scopes;
}

// Joins with single spaces; an empty list gives an empty string.
std::string join_scopes(const std::vector<std::string>& scopes)
{
    std::string joined;
    for (const auto& scope : scopes)
        joined += (joined.empty() ? "" : " ") + scope;
    return joined;
}

// A value that is not an array gives an empty list, and non-string items are dropped without an
// error: ["a", 1, "b"] gives ["a", "b"].
std::vector<std::string> string_list(const Json& value)
{
    std::vector<std::string> out;
    if (!value.is_array())
        return out;
    for (const auto& item : value) {
        if (item.is_string())
            out.push_back(item.get<std::string>());
    }
    return out;
}

// One GET of a metadata document: the parsed JSON object on 200, none on 404 (or another 4xx: not there),
// an error otherwise. Never follows a redirect.
core::Task<Result<std::optional<Json>>> fetch_metadata(core::HttpClient http, std::string url)
{
    // Checked before any request is built, so a disallowed URL is never contacted.
    CO_TRY(require_https_or_loopback(url, "the metadata URL"));
    core::HttpRequest request;
    request.url = std::move(url);
    request.timeout = kRequestTimeout;
    request.headers.push_back({ "Accept", "application/json" });
    // Copied before the request is moved away, for use in the error messages below.
    const std::string where = request.url;
    auto sent = co_await core::send_cancellable(std::move(http), std::move(request));
    if (!sent)
        co_return fail(Error(sent.error().kind(), "could not fetch " + where + ": " + sent.error().text()));
    // Any 4xx counts as "not published", so the caller moves on to its next candidate; 5xx and
    // other statuses fail the whole lookup.
    if (sent->status >= 400 && sent->status < 500)
        co_return std::optional<Json> {};
    if (sent->status != 200)
        co_return fail(Error::message(where + " answered " + status_text(sent->status)));
    // An array, string or number parsed from the body is refused the same way as unparsable text.
    auto parsed = core::parse_strict_json(sent->body);
    if (!parsed || !parsed->is_object())
        co_return fail(Error::message(where + " is not a JSON object"));
    co_return std::optional<Json>(std::move(*parsed));
}

Result<ServerMetadata> read_server_metadata(const Json& json, std::string_view looked_up)
{
    ServerMetadata metadata;
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto found = json.find(name);
        if (found == json.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    // The issuer is required and must pass accepts_metadata_issuer against the URL it was looked
    // up under, before the endpoints are even read.
    auto issuer = text("issuer");
    if (!issuer)
        return fail(Error::message("the authorization server metadata names no issuer"));
    if (!accepts_metadata_issuer(*issuer, looked_up))
        return fail(Error::message(
            "the authorization server metadata names the issuer " + *issuer + " instead of " + std::string(looked_up)));
    auto authorization = text("authorization_endpoint");
    auto token = text("token_endpoint");
    if (!authorization || !token)
        return fail(Error::message("the authorization server metadata lacks its authorization or token endpoint"));
    // A missing list is accepted; a present list must name S256, and a value that is not an array
    // lists nothing and so fails.
    if (auto methods = json.find("code_challenge_methods_supported"); methods != json.end()) {
        auto listed = string_list(*methods);
        if (std::find(listed.begin(), listed.end(), "S256") == listed.end())
            return fail(Error::message("the authorization server does not support PKCE with S256"));
    }
    metadata.issuer = std::move(*issuer);
    metadata.authorization_endpoint = std::move(*authorization);
    metadata.token_endpoint = std::move(*token);
    metadata.registration_endpoint = text("registration_endpoint");
    metadata.scopes_supported = string_list(json.value("scopes_supported", Json()));
    metadata.token_endpoint_auth_methods = string_list(json.value("token_endpoint_auth_methods_supported", Json()));
    // Only the JSON literal true sets the flag; a string "true" or a number leaves it false.
    metadata.iss_parameter_supported = json.value("authorization_response_iss_parameter_supported", Json()) == true;
    return metadata;
}

// Tries each URL from authorization_server_metadata_urls in order, and the first document found
// decides: a document that fails validation ends the search with that error instead of trying the
// next URL. A transport error or 5xx from any candidate also ends it; none found gives an empty
// optional.
core::Task<Result<std::optional<ServerMetadata>>> fetch_server_metadata(core::HttpClient http, std::string issuer)
{
    auto parsed = core::parse_absolute_url(issuer);
    if (!parsed)
        co_return fail(Error::message("the authorization server \"" + issuer + "\" is not a URL"));
    for (const auto& url : authorization_server_metadata_urls(*parsed)) {
        auto fetched = co_await fetch_metadata(http, url);
        const auto document = CO_TRY(fetched);
        if (!document)
            continue;
        ServerMetadata metadata = CO_TRY(read_server_metadata(*document, issuer));
        co_return std::optional<ServerMetadata>(std::move(metadata));
    }
    co_return std::optional<ServerMetadata> {};
}

// A POST of a form to an endpoint of the authorization server; never redirected.
core::Task<Result<core::HttpResponse>> post_form(core::HttpClient http, std::string url, std::string what,
    std::vector<std::pair<std::string, std::string>> form, std::vector<core::HttpHeader> headers)
{
    CO_TRY(require_https_or_loopback(url, what));
    core::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.timeout = kRequestTimeout;
    request.headers = std::move(headers);
    request.headers.push_back({ "Content-Type", "application/x-www-form-urlencoded" });
    request.headers.push_back({ "Accept", "application/json" });
    // The form pairs are encoded in the order given, so the identification appended by
    // identify_client comes last.
    request.body = form_encode(form);
    // Returns the response whatever its status; callers judge the status themselves.
    co_return co_await core::send_cancellable(std::move(http), std::move(request));
}

// The client's identification on a token request: HTTP Basic with the secret unless the metadata allows only
// the form's client_secret_post.
void identify_client(const ServerMetadata& server, const ClientIdentity& client,
    std::vector<std::pair<std::string, std::string>>& form, std::vector<core::HttpHeader>& headers)
{
    // A public client, with no secret, sends only its client_id in the form.
    if (!client.client_secret) {
        form.emplace_back("client_id", client.client_id);
        return;
    }
    const auto& methods = server.token_endpoint_auth_methods;
    // Basic is chosen when the list is empty, names client_secret_basic, or lacks
    // client_secret_post. Only a list with client_secret_post and without client_secret_basic puts
    // the secret in the form: ["client_secret_post", "none"] gives the form, ["private_key_jwt"]
    // gives Basic.
    const bool basic = methods.empty()
        || std::find(methods.begin(), methods.end(), "client_secret_basic") != methods.end()
        || std::find(methods.begin(), methods.end(), "client_secret_post") == methods.end();
    if (basic) {
        // Both parts are percent-encoded before being joined with the colon, so a colon inside the
        // id cannot shift the split point.
        const auto pair = core::percent_encode_component(client.client_id) + ":"
            + core::percent_encode_component(*client.client_secret);
        headers.push_back({ "Authorization", "Basic " + core::base64_encode(pair) });
    } else {
        form.emplace_back("client_id", client.client_id);
        form.emplace_back("client_secret", *client.client_secret);
    }
}

core::Task<Result<Tokens>> token_request(core::HttpClient http, const ServerMetadata& server,
    const ClientIdentity& client, std::vector<std::pair<std::string, std::string>> form)
{
    std::vector<core::HttpHeader> headers;
    // May append client_id and client_secret to the form, which is why the form is taken by value.
    identify_client(server, client, form, headers);
    auto sent = co_await post_form(
        std::move(http), server.token_endpoint, "the token endpoint", std::move(form), std::move(headers));
    const core::HttpResponse response = CO_TRY(sent);
    // A 3xx is reported before its body is looked at, since post_form never follows it.
    if (response.status >= 300 && response.status < 400)
        co_return fail(Error::message("the token endpoint answered with a redirect (" + status_text(response.status)
            + "), which is not followed"));
    // The body is read before the status, so an error body yields "the token endpoint refused:
    // <error>: <description>" rather than a bare status; a non-200 carrying valid token fields
    // still fails below.
    Tokens tokens = CO_TRY(read_token_response(response.body));
    if (response.status != 200)
        co_return fail(Error::message("the token endpoint answered " + status_text(response.status)));
    co_return tokens;
}

} // namespace

core::Task<Result<Discovery>> discover(
    core::HttpClient http, std::string server_url, std::optional<std::string> challenge)
{
    auto server = core::parse_absolute_url(server_url);
    if (!server)
        co_return fail(Error::message("the server URL does not parse: " + server_url));
    Discovery discovery;
    std::vector<std::string> candidates = resource_metadata_urls(*server);
    if (challenge) {
        // Scopes from the challenge take priority: the metadata's scopes_supported is used only
        // when the challenge named none.
        auto read = parse_bearer_challenge(*challenge);
        if (read.scope)
            discovery.scopes = split_scopes(*read.scope);
        // The URL the server pointed to in its challenge is tried before the well-known locations.
        if (read.resource_metadata)
            candidates.insert(candidates.begin(), *read.resource_metadata);
    }
    std::optional<Json> resource_metadata;
    for (const auto& url : candidates) {
        auto fetched = co_await fetch_metadata(http, url);
        // A 4xx moves on to the next candidate, but a transport error or 5xx from any candidate
        // ends discovery.
        resource_metadata = CO_TRY(fetched);
        if (resource_metadata)
            break;
    }
    std::string issuer;
    if (resource_metadata) {
        auto resource = resource_metadata->find("resource");
        if (resource == resource_metadata->end() || !resource->is_string())
            co_return fail(Error::message("the protected resource metadata names no resource"));
        CO_TRY(check_resource_names_server(resource->get<std::string>(), *server));
        discovery.resource = resource->get<std::string>();
        auto servers = string_list(resource_metadata->value("authorization_servers", Json()));
        if (servers.empty())
            co_return fail(Error::message("the protected resource metadata names no authorization server"));
        // Only the first listed authorization server is used; the rest are ignored.
        issuer = servers.front();
        if (discovery.scopes.empty())
            discovery.scopes = string_list(resource_metadata->value("scopes_supported", Json()));
    } else {
        // With no resource metadata at all, the server URL's origin stands in as the issuer.
        auto origin = core::origin_of(*server);
        if (!origin)
            co_return fail(Error::message("the server URL has no origin"));
        issuer = origin->serialize();
    }
    auto fetched = co_await fetch_server_metadata(http, issuer);
    auto metadata = CO_TRY(fetched);
    if (metadata) {
        discovery.server = std::move(*metadata);
        co_return discovery;
    }
    // Once resource metadata named a server, that server must publish metadata; the origin
    // fallback below applies only when neither document exists.
    if (resource_metadata)
        co_return fail(Error::message("the authorization server " + issuer + " publishes no metadata"));
    // A server without any metadata: the endpoints of its origin, and no issuer to check callbacks against.
    discovery.server.issuer = issuer;
    discovery.server.issuer_recorded = false;
    // The default endpoints are the issuer string with the path appended, so their shape depends
    // on how origin_of serializes the origin.
    discovery.server.authorization_endpoint = issuer + "/authorize";
    discovery.server.token_endpoint = issuer + "/token";
    discovery.server.registration_endpoint = issuer + "/register";
    co_return discovery;
}

// Describes a native public client (token_endpoint_auth_method "none") asking for the
// authorization_code and refresh_token grants; "scope" is left out entirely when no scopes are
// given.
std::string registration_request_body(const std::string& redirect_uri, const std::vector<std::string>& scopes)
{
    Json body = Json::object();
    body["client_name"] = kClientName;
    body["redirect_uris"] = Json::array({ redirect_uri });
    body["grant_types"] = Json::array({ "authorization_code", "refresh_token" });
    body["token_endpoint_auth_method"] = "none";
    body["response_types"] = Json::array({ "code" });
    if (!scopes.empty())
        body["scope"] = join_scopes(scopes);
    body["application_type"] = "native";
    return body.dump();
}

Result<ClientIdentity> read_registration_response(std::string_view body)
{
    auto parsed = core::parse_strict_json(body);
    if (!parsed)
        return fail(Error::message(parsed.error().text()));
    if (!parsed->is_object())
        return fail(Error::message("the registration response is not an object"));
    const Json& json = *parsed;
    auto id = json.find("client_id");
    if (id == json.end() || !id->is_string())
        return fail(Error::message("missing or invalid client_id"));
    auto uris = json.find("redirect_uris");
    // An empty redirect_uris array passes, since all_of over no items is true; only a missing,
    // non-array or non-string entry fails.
    if (uris == json.end() || !uris->is_array()
        || !std::all_of(uris->begin(), uris->end(), [](const Json& u) { return u.is_string(); }))
        return fail(Error::message("missing or invalid redirect_uris"));
    // A null optional field is treated as absent; any other non-string type fails the whole
    // response.
    for (const char* optional : { "client_secret", "client_name" }) {
        auto found = json.find(optional);
        if (found != json.end() && !found->is_null() && !found->is_string())
            return fail(Error::message(std::string("invalid ") + optional));
    }
    ClientIdentity client;
    client.client_id = id->get<std::string>();
    // An empty-string secret is treated as no secret, so identify_client later treats the client
    // as public.
    if (auto secret = json.find("client_secret");
        secret != json.end() && secret->is_string() && !secret->get<std::string>().empty())
        client.client_secret = secret->get<std::string>();
    return client;
}

core::Task<Result<ClientIdentity>> register_client(
    core::HttpClient http, const ServerMetadata& server, std::string redirect_uri, std::vector<std::string> scopes)
{
    if (!server.registration_endpoint)
        co_return fail(Error::message("Dynamic client registration not supported"));
    CO_TRY(require_https_or_loopback(*server.registration_endpoint, "the registration endpoint"));
    core::HttpRequest request;
    request.method = "POST";
    request.url = *server.registration_endpoint;
    request.timeout = kRequestTimeout;
    request.headers = { { "Content-Type", "application/json" }, { "Accept", "application/json" } };
    request.body = registration_request_body(redirect_uri, scopes);
    auto sent = co_await core::send_cancellable(std::move(http), std::move(request));
    if (!sent)
        co_return fail(Error::message("HTTP request error: " + sent.error().text()));
    // Any status outside 200 to 299 fails, and the raw response body is placed in the error text.
    if (sent->status < 200 || sent->status > 299)
        co_return fail(Error::message("HTTP " + status_text(sent->status) + ": " + sent->body));
    auto client = read_registration_response(sent->body);
    if (!client)
        co_return fail(Error::message("analyze response error: " + client.error().text()));
    co_return std::move(*client);
}

Result<Tokens> read_token_response(std::string_view body)
{
    auto parsed = core::parse_strict_json(body);
    if (!parsed || !parsed->is_object())
        return fail(Error::message("the token response is not a JSON object"));
    const Json& json = *parsed;
    // An "error" member decides the result before anything else is checked, even when token fields
    // are present too.
    if (auto error = json.find("error"); error != json.end()) {
        std::string text = error->is_string() ? error->get<std::string>() : "error";
        if (auto description = json.find("error_description"); description != json.end() && description->is_string())
            text += ": " + description->get<std::string>();
        return fail(Error::message("the token endpoint refused: " + text));
    }
    auto access = json.find("access_token");
    auto type = json.find("token_type");
    if (access == json.end() || !access->is_string() || access->get<std::string>().empty() || type == json.end()
        || !type->is_string())
        return fail(Error::message("the token response lacks access_token or token_type"));
    Tokens tokens;
    tokens.access_token = access->get<std::string>();
    tokens.token_type = type->get<std::string>();
    // A null expires_in counts as absent; a negative number or a non-integer such as 3600.5 fails
    // the response.
    if (auto expires = json.find("expires_in"); expires != json.end() && !expires->is_null()) {
        if (!expires->is_number_integer() || expires->get<std::int64_t>() < 0)
            return fail(Error::message("the token response has an invalid expires_in"));
        tokens.expires_in = expires->get<std::int64_t>();
    }
    // A refresh_token or scope of another JSON type is dropped without an error.
    if (auto refresh = json.find("refresh_token"); refresh != json.end() && refresh->is_string())
        tokens.refresh_token = refresh->get<std::string>();
    if (auto scope = json.find("scope"); scope != json.end() && scope->is_string())
        tokens.scope = scope->get<std::string>();
    // Every other top-level member, such as an id_token, is kept verbatim in extra.
    for (const auto& [name, value] : json.items()) {
        if (name != "access_token" && name != "token_type" && name != "expires_in" && name != "refresh_token"
            && name != "scope")
            tokens.extra[name] = value;
    }
    // Stamped when the body is parsed, not when the request was sent, so the network round trip is
    // not counted against the lifetime.
    tokens.received_at = now_seconds();
    return tokens;
}

core::Task<Result<Tokens>> exchange_code(core::HttpClient http, const ServerMetadata& server,
    const ClientIdentity& client, std::string code, std::string verifier, std::string redirect_uri,
    std::optional<std::string> resource)
{
    std::vector<std::pair<std::string, std::string>> form { { "grant_type", "authorization_code" },
        { "code", std::move(code) }, { "code_verifier", std::move(verifier) },
        { "redirect_uri", std::move(redirect_uri) } };
    if (resource)
        form.emplace_back("resource", *resource);
    co_return co_await token_request(std::move(http), server, client, std::move(form));
}

core::Task<Result<Tokens>> refresh_tokens(core::HttpClient http, const ServerMetadata& server,
    const ClientIdentity& client, std::string refresh_token, std::optional<std::string> resource)
{
    std::vector<std::pair<std::string, std::string>> form { { "grant_type", "refresh_token" },
        { "refresh_token", refresh_token } };
    if (resource)
        form.emplace_back("resource", *resource);
    auto tokens = co_await token_request(std::move(http), server, client, std::move(form));
    // A refresh answer without a refresh_token keeps the old one, so later refreshes stay
    // possible; failures pass through untouched.
    if (tokens && !tokens->refresh_token)
        tokens->refresh_token = std::move(refresh_token);
    co_return tokens;
}

core::Task<Result<std::optional<Credentials>>> MemoryCredentialStore::load()
{
    // The body never suspends, so this std::mutex is released before the task hands back its
    // result and is never held across an await.
    std::lock_guard lock(m_mutex);
    co_return m_credentials;
}

core::Task<Result<void>> MemoryCredentialStore::save(Credentials credentials)
{
    std::lock_guard lock(m_mutex);
    m_credentials = std::move(credentials);
    co_return Result<void> {};
}

core::Task<Result<void>> MemoryCredentialStore::remove()
{
    std::lock_guard lock(m_mutex);
    m_credentials.reset();
    co_return Result<void> {};
}

// Shared through a pointer, so a running authorization or after_refusal keeps it alive even if the
// TokenSource is moved or destroyed.
struct TokenSource::State {
    State(core::HttpClient http, ServerMetadata server, std::optional<std::string> resource,
        std::shared_ptr<CredentialStore> store)
        : http(std::move(http))
        , server(std::move(server))
        , resource(std::move(resource))
        , store(std::move(store))
    {
    }
    core::HttpClient http;
    ServerMetadata server;
    std::optional<std::string> resource;
    std::shared_ptr<CredentialStore> store;
    // Held for the whole load, refresh and save in authorization and after_refusal, so at most one
    // refresh is in flight per source.
    core::AsyncMutex refreshing;
};

TokenSource::TokenSource(core::HttpClient http, ServerMetadata server, std::optional<std::string> resource,
    std::shared_ptr<CredentialStore> store)
    : m_state(std::make_shared<State>(std::move(http), std::move(server), std::move(resource), std::move(store)))
{
}

namespace {

std::string bearer(const Tokens& tokens)
{
    return "Bearer " + tokens.access_token;
}

bool expires_soon(const Tokens& tokens)
{
    // No expires_in means the token is never refreshed ahead of time. With received_at 1000,
    // expires_in 3600 and the 60-second margin, it counts as expiring from 4540 on.
    return tokens.expires_in && tokens.received_at + *tokens.expires_in - kRefreshMargin.count() <= now_seconds();
}

// Refreshes `credentials` and saves the result; the caller holds the refresh lock.
core::Task<Result<Credentials>> refresh_and_save(std::shared_ptr<TokenSource::State> state, Credentials credentials)
{
    // Callers check that a refresh_token is present before calling this, because it is
    // dereferenced here.
    auto refreshed = co_await refresh_tokens(
        state->http, state->server, credentials.client, *credentials.tokens.refresh_token, state->resource);
    if (!refreshed)
        co_return fail(Error(refreshed.error().kind(), "the token refresh failed: " + refreshed.error().text()));
    credentials.tokens = std::move(*refreshed);
    // granted_scopes is replaced only when the response carries a scope; otherwise the earlier
    // grant is kept.
    if (credentials.tokens.scope)
        credentials.granted_scopes = split_scopes(*credentials.tokens.scope);
    // Saved before returning, so the next caller, once it holds the lock, loads the refreshed
    // token from the store.
    auto saved = co_await state->store->save(credentials);
    CO_TRY(saved);
    co_return credentials;
}

} // namespace

core::Task<Result<std::optional<std::string>>> TokenSource::authorization()
{
    auto state = m_state;
    auto guard = co_await state->refreshing.lock();
    auto loaded = co_await state->store->load();
    auto stored = CO_TRY(loaded);
    // Nothing stored gives an empty optional, meaning no Authorization header is available; this
    // is not an error.
    if (!stored)
        co_return std::optional<std::string> {};
    Credentials credentials = std::move(*stored);
    // A token that is expiring but has no refresh_token is still returned as it is.
    if (expires_soon(credentials.tokens) && credentials.tokens.refresh_token) {
        auto refreshed = co_await refresh_and_save(state, std::move(credentials));
        credentials = CO_TRY(refreshed);
    }
    co_return std::optional<std::string>(bearer(credentials.tokens));
}

core::Task<Result<bool>> TokenSource::after_refusal(std::string refused)
{
    auto state = m_state;
    auto guard = co_await state->refreshing.lock();
    auto loaded = co_await state->store->load();
    auto stored = CO_TRY(loaded);
    // Returns true when a retry is worth making, and false when nothing stored or no refresh is
    // possible.
    if (!stored)
        co_return false;
    Credentials credentials = std::move(*stored);
    // Another request refreshed meanwhile: its new token is the one to try.
    if (bearer(credentials.tokens) != refused)
        co_return true;
    if (!credentials.tokens.refresh_token)
        co_return false;
    auto refreshed = co_await refresh_and_save(state, std::move(credentials));
    CO_TRY(refreshed);
    co_return true;
}

} // namespace zelvo::oauth
