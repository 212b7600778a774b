#pragma once
// The checked building blocks of an OAuth authorization-code sign-in with PKCE: the verifier and state, the
// authorization URL, the places where metadata is looked up, and the checks every answer of a server goes
// through before it is used (the URL rule for authorization servers, the protected resource naming the server,
// the issuer of the metadata and of the callback).
//
// Everything here is plain computation: no request is sent, nothing is stored.

#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

namespace zelvo::oauth {

// A PKCE pair: the verifier, 32 random bytes in base64url without padding (43 characters), and its S256
// challenge, the base64url of its SHA-256 digest.
struct Pkce {
    std::string verifier;
    std::string challenge;
};
Result<Pkce> make_pkce();
std::string pkce_challenge(std::string_view verifier);

// A state value: 16 random bytes in base64url without padding (22 characters).
Result<std::string> make_state();

// Whether a URL may be used to talk to an authorization server (metadata, registration, token, the
// authorization page): https with a host, or http to a loopback host ("localhost" in any case, 127.0.0.0/8,
// [::1]). Anything else is refused before a request is made.
bool is_https_or_loopback(const boost::urls::url_view_base& url);
// The same check on text, with the reason as the error ("<what> must use https: <url>" or the parser's text).
Result<boost::urls::url> require_https_or_loopback(std::string_view url, std::string_view what);

// Where the protected-resource metadata of the server at `server_url` may be: the path-based form
// ("/.well-known/oauth-protected-resource" + the server's path, when it has one) first, then the root form.
std::vector<std::string> resource_metadata_urls(const boost::urls::url_view_base& server_url);

// Where the metadata of the authorization server `issuer` may be, in the order to try: for an issuer with a
// path, "/.well-known/oauth-authorization-server" + path, "/.well-known/openid-configuration" + path and
// path + "/.well-known/openid-configuration"; for one without, the two root forms.
std::vector<std::string> authorization_server_metadata_urls(const boost::urls::url_view_base& issuer);

// Whether the protected resource a server's metadata names is that server: same scheme, host and port as the
// server URL (compared as written, the port defaulted by scheme; no other normalising), and its path the
// server's path or a prefix of it at a "/" boundary. The error says which part differs.
Result<void> check_resource_names_server(std::string_view resource, const boost::urls::url_view_base& server_url);

// Whether the issuer a metadata document names is the one it was looked up for (a trailing "/" aside).
bool same_issuer(std::string_view a, std::string_view b);

// Whether authorization-server metadata looked up for `looked_up` may name `named` as its issuer: the same issuer,
// or one on the same origin (scheme, host and port as in check_resource_names_server) with another path, as a
// server keeps it whose authorization server lives under a path but serves its metadata at the root. The named
// issuer is then the one recorded for the callback's check. Any other origin is refused.
bool accepts_metadata_issuer(std::string_view named, std::string_view looked_up);

// The parameter "scope" and "resource_metadata" of a WWW-Authenticate Bearer challenge, when present.
struct BearerChallenge {
    std::optional<std::string> resource_metadata;
    std::optional<std::string> scope;
    std::optional<std::string> error;
};
BearerChallenge parse_bearer_challenge(std::string_view header);

// The authorization request: the parameters in this order: response_type=code, client_id, state,
// code_challenge, code_challenge_method=S256, redirect_uri, scope (the scopes joined by single spaces, left
// out when there are none), resource (when known), then `extra` in its order; each form-encoded and appended
// to the endpoint's own query.
struct AuthorizationRequest {
    std::string endpoint;
    std::string client_id;
    std::string state;
    std::string code_challenge;
    std::string redirect_uri;
    std::vector<std::string> scopes;
    std::optional<std::string> resource;
    std::vector<std::pair<std::string, std::string>> extra;
};
// Fails when the endpoint does not parse or breaks the URL rule above.
Result<std::string> build_authorization_url(const AuthorizationRequest& request);

// The issuer check of a callback (RFC 9207). `expected`: the issuer recorded at discovery; `announced`: the
// metadata said "authorization_response_iss_parameter_supported": true; `received`: the callback's "iss".
Result<void> check_callback_issuer(
    const std::optional<std::string>& expected, bool announced, const std::optional<std::string>& received);

// application/x-www-form-urlencoded: `pairs` joined with "&", each side percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace zelvo::oauth
