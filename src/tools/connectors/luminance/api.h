#pragma once
// The HTTP side of the Luminance connector: how a request to the user's instance is authorised (a pasted
// access token, or a token obtained with the service user's Client ID and Client Secret and cached until
// shortly before it expires), sent (with one retry after a rejected token), and how its answer becomes a tool's
// JSON result or a ToolError with the user's text.
//
// One LuminanceClient per connector. Its operations may run from any number of tasks at once; only the
// client-credentials token path is serialised (the token cache's task mutex is held across the whole token
// request, so at most one is in flight and callers that waited reuse its token). The caller keeps the client
// alive until an operation it started has ended. Every request goes through core::send_cancellable: a caller
// that stops waiting stops the transfer. No request, header or token is logged.

#include "core/async_mutex.h"
#include "core/clock.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/secret_bytes.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/luminance/luminance_config.h"
#include "tools/connectors/luminance/operations.h"
#include "tools/error/tool_error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo::tools::connectors::luminance {

// The names of the secrets in the account's secret store.
inline constexpr std::string_view kAccessTokenSecret = "luminance:access_token"; // access_token mode
inline constexpr std::string_view kClientIdSecret = "luminance:client_id"; // client_credentials mode
inline constexpr std::string_view kClientSecretSecret = "luminance:client_secret"; // client_credentials mode

// The largest answer body read: 20 MiB. A body of exactly this size is read whole.
inline constexpr std::size_t kMaxResponseBytes = 20 * 1024 * 1024;

// Raw bytes sent with Content-Type "application/octet-stream".
struct BinaryBody {
    std::string bytes;
    bool operator==(const BinaryBody&) const = default;
};

// None, a JSON value (sent compact, members in ascending order of key, as "application/json"), or bytes.
using LuminanceBody = std::variant<std::monostate, core::Json, BinaryBody>;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct LuminanceRequest {
    std::string method { "GET" };
    std::string path; // begins with "/", appended to the instance URL as it is
    QueryPairs query; // in order; names may repeat
    LuminanceBody body;
};

// An answer of the instance, its body read up to kMaxResponseBytes.
struct LuminanceResponse {
    core::HttpResponse http; // status, headers, and the body (with body_too_large: the part read before the limit)
    bool body_too_large { false };
};

// A token obtained with the client credentials; expires_at on the client's clock, none for a token without a
// lifetime (kept until it is replaced).
struct CachedToken {
    core::SecretBytes token;
    std::optional<std::chrono::steady_clock::time_point> expires_at;
};

// Settings of the client's connections that only tests set: the product leaves them empty. A test stands in
// for an instance under its real name (the CA file its certificate is checked against, and the connect-to
// entries of core::HttpClientOptions).
// The set-up routine keeps the test program's settings as a managed state, which the connector set build reads.
struct LuminanceTestEndpoint {
    static constexpr std::string_view kStateName = "LuminanceTestEndpoint";

    std::string ca_file;
    std::vector<std::string> connect_to;

    bool empty() const { return ca_file.empty() && connect_to.empty(); }
};

class LuminanceClient {
public:
    // The client reads its secrets from `secrets` (the account's store, or the set-up's stand-in of the values
    // being checked) and measures token lifetimes on `clock`, which must outlive it. Its HTTP settings: 60 s for
    // each whole request, redirects not followed, "Zelvo-Desktop/<program version>" as User-Agent and
    // "Accept: */*" unless a request says otherwise, the proxy and CA store of the system. Fails only on a test
    // endpoint that the HTTP client refuses.
    static Result<std::unique_ptr<LuminanceClient>> create(std::shared_ptr<const auth::SecretStore> secrets,
        const core::Clock& clock = core::system_clock(), LuminanceTestEndpoint test_endpoint = {});

    LuminanceClient(const LuminanceClient&) = delete;
    LuminanceClient& operator=(const LuminanceClient&) = delete;

    // The cached token taken out (the cache is then empty), and a token put in place of what is cached (none
    // empties the cache): each waits for a token request in flight to end. The set-up moves the token its
    // check obtained into the live connector's client this way, and forgetting the credentials empties it.
    core::Task<std::optional<CachedToken>> take_cached_token();
    core::Task<void> replace_cached_token(std::optional<CachedToken> token);

private:
    LuminanceClient(core::HttpClient http, std::shared_ptr<const auth::SecretStore> secrets, const core::Clock& clock);

    friend core::Task<ToolResult<core::SecretBytes>> read_luminance_secret(
        const LuminanceClient& client, std::string_view name);
    friend core::Task<ToolResult<core::SecretBytes>> luminance_access_token(
        LuminanceClient& client, const LuminanceConfig& config, bool force);
    friend core::Task<ToolResult<LuminanceResponse>> execute_luminance_request(const LuminanceClient& client,
        const LuminanceConfig& config, const LuminanceRequest& request, std::string_view token);

    core::HttpClient m_http;
    std::shared_ptr<const auth::SecretStore> m_secrets;
    const core::Clock& m_clock;
    core::AsyncMutex m_token_lock;
    std::optional<CachedToken> m_token; // only while m_token_lock is held
};

// A secret's value: a store failure is ToolError "execution failed" with the store's text; a missing or empty
// value is "not authenticated".
core::Task<ToolResult<core::SecretBytes>> read_luminance_secret(const LuminanceClient& client, std::string_view name);

// The bearer token for a request. access_token mode: the stored token, read each time (no cache, no lock; force
// changes nothing). client_credentials mode, under the token lock: the cached token unless `force` or it expires
// within 60 s; else a new one from POST <instance>/auth/oauth2/token (HTTP Basic with the Client ID and
// Client Secret, "grant_type=client_credentials"), cached when it came. Errors, with their texts:
//   not reached (connection, TLS, time-out, invalid URL)  unreachable "Luminance token endpoint: <client text>"
//   2xx without a JSON object holding a string access_token (and expires_in, when given, a whole number of
//   seconds)                                             execution failed "Luminance's token response had no
//                                                        access_token"
//   400 or 401                                           execution failed "Luminance rejected the Client ID or
//                                                        Client Secret."
//   another status                                       execution failed "token request failed: " and
//                                                        luminance_http_error_text
// A failed request leaves the cached token in place. An expires_in too large for the clock counts as no
// lifetime.
core::Task<ToolResult<core::SecretBytes>> luminance_access_token(
    LuminanceClient& client, const LuminanceConfig& config, bool force);

// One attempt: the instance URL immediately followed by the request's path (not a URL: invalid input "invalid
// request path: <parser's text>"), the query pairs appended form-encoded, "Authorization: Bearer <token>",
// "Accept: application/json, */*" and the body. The answer's status is not judged here; a transport failure
// (also of reading the body) is unreachable "Luminance: <client text>".
core::Task<ToolResult<LuminanceResponse>> execute_luminance_request(const LuminanceClient& client,
    const LuminanceConfig& config, const LuminanceRequest& request, std::string_view token);

// The token, then the request; in client_credentials mode a 401 answer makes it request a new token (even when
// the cached one had not expired) and send the request once more, whose answer is taken whatever its status.
core::Task<ToolResult<LuminanceResponse>> send_luminance_request(
    LuminanceClient& client, const LuminanceConfig& config, const LuminanceRequest& request);

// The call once the connector has found the operation and copied its configuration: the request built from the
// input, sent with send_luminance_request, and its answer read with read_luminance_tool_response.
core::Task<ToolResult<core::Json>> call_luminance_operation(
    LuminanceClient& client, LuminanceConfig config, const Operation& operation, core::Json input);

// The user's text for an answer that is no success: 429 "Luminance's rate limit was reached (100 requests every
// 10 minutes). Try again in a few minutes."; otherwise "Luminance answered <status> <reason>", followed by ": "
// and at most 500 characters of the body trimmed of white space when anything is left of it. A status without
// a standard reason phrase reads "<status> <unknown status code>".
std::string luminance_http_error_text(long status, std::string_view body_text);

// The result of a tool call from its answer, in this order: 401 (after the retry) is execution failed with the
// mode's text; a body beyond kMaxResponseBytes is execution failed "Luminance's response is larger than 20 MB";
// another status outside 2xx is execution failed with luminance_http_error_text; an empty body gives
// {"status": <status>}; a binary operation's body is shaped by shape_file_response; any other by
// parse_json_response.
ToolResult<core::Json> read_luminance_tool_response(
    ResponseKind kind, const LuminanceResponse& response, LuminanceAuth auth);

// A file answer as {"content", "content_type", "encoding", "filename", "size_bytes"}: the body as "utf8" text
// when the content type begins with "text/" or holds "json" or "xml" and the body is UTF-8, else "base64"
// (padded); the filename from the first ";"-separated part of the disposition that, trimmed, begins with
// "filename=" (double quotes around it removed), else null.
core::Json shape_file_response(std::optional<std::string_view> content_type,
    std::optional<std::string_view> content_disposition, std::string_view body);

// The body as one JSON value (objects' members in ascending order of key), or {"text": body} when it is none.
core::Json parse_json_response(std::string_view body);

// A header's value when it is all visible ASCII or tabs; none otherwise and when there is no value.
std::optional<std::string_view> header_text(std::optional<std::string_view> value);

} // namespace zelvo::tools::connectors::luminance
