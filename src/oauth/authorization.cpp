/*
 * Implements OAuth authorization-code helpers: random PKCE and state values, the URL policy,
 * well-known metadata URL lists, Bearer challenge parsing and authorization URL construction. The
 * anonymous-namespace helpers carry the comparisons. same_origin lowercases scheme and host and
 * fills a missing port from the scheme's default. Both check_resource_names_server and
 * accepts_metadata_issuer use same_origin. Each function returns text, a URL or a Result, and
 * sends and stores nothing.
 */
#include "oauth/authorization.h"

#include "core/crypto.h"
#include "core/url.h"

#include <algorithm>
#include <cctype>

namespace zelvo::oauth {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // Each byte goes through unsigned char because std::tolower is undefined for negative char
    // values other than EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view without_trailing_slashes(std::string_view path)
{
    // Every trailing slash is removed, so "/a//" becomes "/a" and "/" becomes empty; a root path
    // then counts the same as no path.
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// The URL's origin part as written: "scheme://authority".
std::string origin_text(const boost::urls::url_view_base& url)
{
    // The authority is copied as written, including any explicit port and its case.
    return std::string(url.scheme()) + "://" + std::string(url.encoded_authority());
}

std::optional<std::uint16_t> port_of(const boost::urls::url_view_base& url)
{
    if (url.has_port())
        return url.port_number();
    // With no explicit port, the scheme's default is used. An unknown scheme may give nullopt, and
    // two such URLs then compare equal on port.
    return core::default_port(lower(url.scheme()));
}

// Same scheme, host and port (as written, the port defaulted by scheme; no other normalising).
bool same_origin(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b)
{
    // Hosts are compared in encoded form after lowercasing, so "Example.COM" matches
    // "example.com". An explicit port equal to the default matches an omitted one.
    return lower(a.scheme()) == lower(b.scheme()) && lower(a.encoded_host()) == lower(b.encoded_host())
        && port_of(a) == port_of(b);
}

} // namespace

std::string pkce_challenge(std::string_view verifier)
{
    const auto digest = core::sha256(verifier);
    // The raw digest bytes are viewed as chars so the encoder can take them as a string_view.
    return core::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<Pkce> make_pkce()
{
    // A failure of the random source propagates through TRY, and no pair is produced.
    const auto bytes = TRY(core::random_bytes(32));
    Pkce pkce;
    pkce.verifier = core::base64url_encode(bytes);
    pkce.challenge = pkce_challenge(pkce.verifier);
    return pkce;
}

Result<std::string> make_state()
{
    const auto bytes = TRY(core::random_bytes(16));
    return core::base64url_encode(bytes);
}

bool is_https_or_loopback(const boost::urls::url_view_base& url)
{
    const auto scheme = lower(url.scheme());
    if (!url.has_authority() || url.host().empty())
        return false;
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
        return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
        return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
        // Only the exact name "localhost" in any case passes; a name such as "a.localhost" is
        // refused.
        return lower(url.host()) == "localhost";
    // Any other host type is refused, even over http.
    default:
        return false;
    }
}

Result<boost::urls::url> require_https_or_loopback(std::string_view url, std::string_view what)
{
    auto parsed = core::parse_absolute_url(url);
    // Parse failures get their own message, separate from policy failures. Both messages include
    // the offending URL.
    if (!parsed)
        return fail(
            Error::message(std::string(what) + " is not a URL (" + parsed.error().text() + "): " + std::string(url)));
    if (!is_https_or_loopback(*parsed))
        return fail(Error::message(std::string(what) + " must use https: " + std::string(url)));
    return std::move(*parsed);
}

std::vector<std::string> resource_metadata_urls(const boost::urls::url_view_base& server_url)
{
    const std::string origin = origin_text(server_url);
    const auto path = without_trailing_slashes(server_url.encoded_path());
    std::vector<std::string> urls;
    if (!path.empty())
        urls.push_back(origin + "/.well-known/oauth-protected-resource" + std::string(path));
    urls.push_back(origin + "/.well-known/oauth-protected-resource");
    return urls;
}

std::vector<std::string> authorization_server_metadata_urls(const boost::urls::url_view_base& issuer)
{
    const std::string origin = origin_text(issuer);
    const std::string path(without_trailing_slashes(issuer.encoded_path()));
    if (path.empty())
        return { origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration" };
    return { origin + "/.well-known/oauth-authorization-server" + path,
        origin + "/.well-known/openid-configuration" + path, origin + path + "/.well-known/openid-configuration" };
}

Result<void> check_resource_names_server(std::string_view resource, const boost::urls::url_view_base& server_url)
{
    auto parsed = core::parse_absolute_url(resource);
    if (!parsed)
        return fail(Error::message("the protected resource \"" + std::string(resource) + "\" is not a URL"));
    const auto& named = *parsed;
    if (!same_origin(named, server_url))
        return fail(Error::message("the protected resource \"" + std::string(resource)
            + "\" is on another origin than the server " + origin_text(server_url)));
    // A resource path of "/" or none leaves an empty prefix, which covers every server path on
    // that origin.
    const auto prefix = without_trailing_slashes(named.encoded_path());
    const auto path = std::string_view(server_url.encoded_path());
    // With the prefix "/api", the paths "/api", "/api/" and "/api/mcp" are covered, but "/apix" is
    // not, because the character after the prefix must be '/'.
    const bool covers = prefix.empty() || without_trailing_slashes(path) == prefix
        || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
    if (!covers)
        return fail(Error::message("the protected resource \"" + std::string(resource)
            + "\" does not cover the server's path " + std::string(path)));
    return {};
}

bool same_issuer(std::string_view a, std::string_view b)
{
    // Only trailing slashes are ignored; case, default ports and other differences still make
    // issuers unequal.
    return without_trailing_slashes(a) == without_trailing_slashes(b);
}

bool accepts_metadata_issuer(std::string_view named, std::string_view looked_up)
{
    if (same_issuer(named, looked_up))
        return true;
    auto named_url = core::parse_absolute_url(named);
    auto looked_up_url = core::parse_absolute_url(looked_up);
    // The origin fallback needs both strings to parse and the named issuer to have an authority.
    return named_url && looked_up_url && named_url->has_authority() && same_origin(*named_url, *looked_up_url);
}

BearerChallenge parse_bearer_challenge(std::string_view header)
{
    BearerChallenge challenge;
    // Only the Bearer scheme's parameters: from after "Bearer" to the next scheme (a token followed by a space
    // rather than "=") or the end.
    std::size_t at = 0;
    for (;;) {
        // This first loop skips separators and scans word by word until it finds a "Bearer" scheme
        // token. With no such token, an empty challenge is returned.
        at = header.find_first_not_of(" \t,", at);
        if (at == std::string_view::npos)
            return challenge;
        const auto end = header.find_first_of(" \t,", at);
        const auto word = header.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // The scheme name is matched without regard to case.
        if (lower(word) == "bearer") {
            // When the header ends right after "Bearer", end is npos; the condition of the
            // parameter loop then stops at once.
            at = end;
            break;
        }
        if (end == std::string_view::npos)
            return challenge;
        at = end;
    }
    while (at != std::string_view::npos && at < header.size()) {
        at = header.find_first_not_of(" \t,", at);
        if (at == std::string_view::npos)
            break;
        const auto equals = header.find('=', at);
        const auto space = header.find_first_of(" \t,", at);
        // If there is no '=', or a separator comes before it, the token is the next scheme name or
        // a bare token, and parsing stops.
        if (equals == std::string_view::npos || (space != std::string_view::npos && space < equals))
            break; // the next scheme begins
        const std::string name = lower(header.substr(at, equals - at));
        std::string value;
        std::size_t next = equals + 1;
        // A quoted value takes a backslash as an escape for the next character. An unterminated
        // quote runs to the end of the header.
        if (next < header.size() && header[next] == '"') {
            ++next;
            while (next < header.size() && header[next] != '"') {
                if (header[next] == '\\' && next + 1 < header.size())
                    ++next;
                value.push_back(header[next]);
                ++next;
            }
            // This step skips the closing quote. It may move past the end, which the loop's size
            // check handles.
            ++next;
        } else {
            // An unquoted value ends at the next space, tab or comma. At the end of the header,
            // next becomes npos, which ends the loop.
            const auto stop = header.find_first_of(" \t,", next);
            value = std::string(
                header.substr(next, stop == std::string_view::npos ? std::string_view::npos : stop - next));
            next = stop;
        }
        // Other parameter names are ignored. A repeated name keeps its last value.
        if (name == "resource_metadata")
            challenge.resource_metadata = value;
        else if (name == "scope")
            challenge.scope = value;
        else if (name == "error")
            challenge.error = value;
        at = next;
    }
    return challenge;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string out;
    for (const auto& [name, value] : pairs) {
        // An empty list gives an empty string. Each name and each value is encoded on its own.
        if (!out.empty())
            out.push_back('&');
        out += core::percent_encode_component(name);
        out.push_back('=');
        out += core::percent_encode_component(value);
    }
    return out;
}

Result<std::string> build_authorization_url(const AuthorizationRequest& request)
{
    // The endpoint must parse and pass the URL policy before any parameter is added.
    boost::urls::url url = TRY(require_https_or_loopback(request.endpoint, "the authorization page"));
    std::vector<std::pair<std::string, std::string>> parameters { { "response_type", "code" },
        { "client_id", request.client_id }, { "state", request.state }, { "code_challenge", request.code_challenge },
        { "code_challenge_method", "S256" }, { "redirect_uri", request.redirect_uri } };
    if (!request.scopes.empty()) {
        std::string joined;
        for (const auto& scope : request.scopes)
            joined += (joined.empty() ? "" : " ") + scope;
        parameters.emplace_back("scope", std::move(joined));
    }
    if (request.resource)
        parameters.emplace_back("resource", *request.resource);
    // Extra pairs are appended without deduplication, so a name that is already present appears
    // twice.
    parameters.insert(parameters.end(), request.extra.begin(), request.extra.end());
    std::string query(url.encoded_query());
    if (!query.empty())
        query.push_back('&');
    query += form_encode(parameters);
    // The text is set as already encoded, so nothing is escaped twice.
    url.set_encoded_query(query);
    return std::string(url.buffer());
}

Result<void> check_callback_issuer(
    const std::optional<std::string>& expected, bool announced, const std::optional<std::string>& received)
{
    // With an expected issuer, a differing "iss" fails. A missing "iss" fails only when the
    // metadata announced support; otherwise it passes.
    if (expected) {
        if (received && *received != *expected)
            return fail(Error::message(
                "Authorization server issuer mismatch: expected " + *expected + ", received " + *received));
        if (!received && announced)
            return fail(Error::message("Authorization server response missing required issuer: expected " + *expected));
        return {};
    }
    // Without a recorded issuer, any received "iss" or any announcement fails, because nothing can
    // be compared. The check passes only when both are absent.
    if (received || announced)
        return fail(Error::message("OAuth authorization failed: Authorization callback issuer cannot be validated "
                                   "because expected issuer was not recorded"));
    return {};
}

} // namespace zelvo::oauth
