#pragma once
// The network steps of an OAuth sign-in for a protected MCP server: metadata discovery, dynamic client
// registration, the code exchange and the token refresh, each with its checks before anything is trusted:
// - every authorization-server URL (metadata, registration, token) is https or loopback http, else the step
//   fails before sending;
// - no request follows a redirect (the ones carrying a code, verifier, secret or refresh token must not, and the
//   others have no need to);
// - the protected resource must name the server, and an authorization server's metadata must name the issuer
//   it was looked up for, or another issuer on that issuer's origin (which is then the issuer recorded and
//   checked against the callback's "iss");
// - PKCE S256 is used even when the metadata names no methods; a list without S256 is refused.
//
// Requests run on the blocking pool through core::send_cancellable, each with a 30 s limit; dropping the
// awaiting task stops them. Threads: every function may be called from any task.

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::oauth {

inline constexpr std::chrono::seconds kRequestTimeout { 30 };
inline constexpr std::string_view kClientName = "Zelvo Desktop";

// What an authorization server says about itself (RFC 8414), as used here.
struct ServerMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> registration_endpoint;
    std::vector<std::string> scopes_supported;
    std::vector<std::string> token_endpoint_auth_methods; // empty: not stated
    bool iss_parameter_supported { false }; // "authorization_response_iss_parameter_supported": true
    bool issuer_recorded { true }; // false for the origin's defaults of a server without metadata
};

struct Discovery {
    std::optional<std::string> resource; // the protected resource's identifier, sent as "resource"
    std::vector<std::string> scopes; // from the challenge, else the resource metadata's scopes_supported
    ServerMetadata server;
};

// Discovers the authorization server of the MCP server at `server_url`. `challenge`: the WWW-Authenticate
// header of the server's 401, when there was one (its resource_metadata and scope are used first).
// Order: the challenge's resource metadata URL, else the path-based then the root protected-resource
// metadata; its first authorization server's metadata (path insertion, then the OpenID forms). A server without
// protected-resource metadata is its own authorization server; when that origin has no metadata either, its
// defaults "/authorize", "/token" and "/register" are used.
core::Task<Result<Discovery>> discover(
    core::HttpClient http, std::string server_url, std::optional<std::string> challenge);

// A client of the authorization server: configured, or returned by a registration.
struct ClientIdentity {
    std::string client_id;
    std::optional<std::string> client_secret; // empty values are dropped
};

// Registers "Zelvo Desktop" (RFC 7591) with the one redirect URI and the scopes. Errors: "Dynamic client
// registration not supported", "HTTP request error: ...", "HTTP <code> <reason>: <body>", "analyze response
// error: ...".
core::Task<Result<ClientIdentity>> register_client(
    core::HttpClient http, const ServerMetadata& server, std::string redirect_uri, std::vector<std::string> scopes);

// The registration request body, compact JSON with the members in their fixed order.
std::string registration_request_body(const std::string& redirect_uri, const std::vector<std::string>& scopes);
// Reads a registration response; refuses a missing client_id or redirect_uris and values of the wrong type.
Result<ClientIdentity> read_registration_response(std::string_view body);

struct Tokens {
    std::string access_token;
    std::string token_type;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;
    std::int64_t received_at { 0 }; // seconds since the Unix epoch; 0: not known (the token counts as expired)
    // Every further member of the token response, in the order received, values as received (an object).
    core::Json extra = core::Json::object();
};

// Reads a token response (RFC 6749 section 5.1); an "error" answer is an error with its code and description.
// Members other than access_token, token_type, expires_in, refresh_token and scope are kept in `extra`.
Result<Tokens> read_token_response(std::string_view body);

// The authorization-code grant. The client secret goes by HTTP Basic unless the metadata allows only
// client_secret_post.
core::Task<Result<Tokens>> exchange_code(core::HttpClient http, const ServerMetadata& server,
    const ClientIdentity& client, std::string code, std::string verifier, std::string redirect_uri,
    std::optional<std::string> resource);

// The refresh-token grant. A response without a new refresh token keeps the old one.
core::Task<Result<Tokens>> refresh_tokens(core::HttpClient http, const ServerMetadata& server,
    const ClientIdentity& client, std::string refresh_token, std::optional<std::string> resource);

// What is kept of a sign-in.
struct Credentials {
    ClientIdentity client;
    Tokens tokens;
    std::vector<std::string> granted_scopes;
    std::optional<std::string> issuer;
};

// Where the credentials of one server live. The product's store writes them to secure storage; the probe keeps
// them in memory. Calls may come from any task, one at a time per store.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual core::Task<Result<std::optional<Credentials>>> load() = 0;
    virtual core::Task<Result<void>> save(Credentials credentials) = 0;
    virtual core::Task<Result<void>> remove() = 0;
};

// Credentials held in this process only.
class MemoryCredentialStore final : public CredentialStore {
public:
    core::Task<Result<std::optional<Credentials>>> load() override;
    core::Task<Result<void>> save(Credentials credentials) override;
    core::Task<Result<void>> remove() override;

private:
    std::mutex m_mutex;
    std::optional<Credentials> m_credentials;
};

// The access token of one server for its requests: refreshes before expiry (within 60 s of it) and once after
// the server refused the token, saving every new token to the store. Thread-safe; refreshes are serialised.
class TokenSource {
public:
    TokenSource(core::HttpClient http, ServerMetadata server, std::optional<std::string> resource,
        std::shared_ptr<CredentialStore> store);

    // "Bearer <token>" for the next request, refreshed first when it is about to expire; none when nothing is
    // stored. A failed refresh is an error.
    core::Task<Result<std::optional<std::string>>> authorization();

    // The server refused `refused` (the value authorization() gave): refreshes once when it can. True when a
    // new token is there to try; false when the caller must sign in again.
    core::Task<Result<bool>> after_refusal(std::string refused);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace zelvo::oauth
