/*
 * Carries a Luminance tool call over HTTP. call_luminance_operation builds the request.
 * send_luminance_request gets a bearer token from luminance_access_token and sends with
 * execute_luminance_request. In client-credentials mode a 401 makes it retry once with a forced
 * new token. read_luminance_tool_response turns the answer into JSON or a ToolError. Every
 * transfer goes through fetch, which caps the body at kMaxResponseBytes. m_token is only touched
 * under m_token_lock, which luminance_access_token holds through the whole token request. Plain
 * credential and token buffers are wiped with sodium_memzero once they have been copied or
 * encoded.
 */
#include "tools/connectors/luminance/api.h"

#include "core/build_info.h"
#include "core/crypto.h"
#include "core/http_task.h"
#include "core/text.h"
#include "core/url.h"
#include "tools/connectors/luminance/request.h"

#include <limits>

#include <sodium.h>

namespace zelvo::tools::connectors::luminance {

namespace {

using namespace std::chrono_literals;

// 60 s expressed in milliseconds, the HTTP client's default limit for each request.
constexpr auto kRequestTimeout = std::chrono::milliseconds(60s);
// A cached token is renewed when it expires within this margin.
constexpr auto kTokenMargin = 60s;
// Counted in characters (code points), not bytes, by first_characters.
constexpr std::size_t kErrorBodyCharacters = 500;

constexpr std::string_view kNoAccessToken = "Luminance's token response had no access_token";
constexpr std::string_view kCredentialsRejected = "Luminance rejected the Client ID or Client Secret.";
constexpr std::string_view kRateLimited
    = "Luminance's rate limit was reached (100 requests every 10 minutes). Try again in a few minutes.";
constexpr std::string_view kAccessTokenExpired
    = "Luminance rejected the access token, which has probably expired. Reconnect Luminance in Settings with a new "
      "token, or with a Client ID and Secret.";
// Used for a 401 in client-credentials mode, which only reaches the reader after the retry with a
// new token.
constexpr std::string_view kFreshTokenRefused
    = "Luminance refused a freshly issued token. Check the service user's API access.";

bool is_success(long status)
{
    return status >= 200 && status <= 299;
}

// Sends the request and reads the answer's body up to kMaxResponseBytes. A longer body ends the transfer there
// and comes back as the answer with body_too_large set, not as an error.
core::Task<Result<LuminanceResponse>> fetch(core::HttpClient http, core::HttpRequest request)
{
    struct Received {
        long status {};
        std::vector<core::HttpHeader> headers;
        std::string body;
        bool too_large { false };
    };
    // Filled on the blocking thread that runs the transfer, read here once the transfer has ended.
    auto received = std::make_shared<Received>();
    // Returning true lets the transfer go on. Status and headers are kept here so they still reach
    // the caller when the body is cut short.
    request.on_response_start = [received](long status, const std::vector<core::HttpHeader>& headers) {
        received->status = status;
        received->headers = headers;
        return true;
    };
    request.on_body_chunk = [received](std::string_view chunk) {
        // Written as a subtraction so it cannot overflow, since body.size() never exceeds
        // kMaxResponseBytes. With 10 bytes of room left, a 10-byte chunk fits exactly. An 11-byte
        // chunk sets too_large, and returning false aborts the transfer.
        if (chunk.size() > kMaxResponseBytes - received->body.size()) {
            received->too_large = true;
            return false;
        }
        received->body.append(chunk);
        return true;
    };
    auto sent = co_await core::send_cancellable(std::move(http), std::move(request));
    LuminanceResponse response;
    // Aborting from on_body_chunk makes the send fail. too_large tells that case apart from a real
    // transport error, which is passed on unchanged.
    if (!sent) {
        if (!received->too_large)
            co_return fail(std::move(sent).error());
        // There is no HttpResponse in this case, so status and headers come from the callback's
        // copy.
        response.http.status = received->status;
        response.http.headers = std::move(received->headers);
        response.body_too_large = true;
    } else {
        response.http = std::move(*sent);
    }
    // In both branches the body gathered by on_body_chunk becomes the response body, partial when
    // too_large.
    response.http.body = std::move(received->body);
    co_return response;
}

// The token of a 2xx token answer: a JSON object with a string "access_token" and, unless absent or null, a
// whole number of seconds "expires_in".
struct TokenAnswer {
    std::string access_token;
    std::optional<std::uint64_t> expires_in;
};

// Any flaw rejects the whole answer: not strict JSON, not an object, a missing or non-string
// access_token, or an expires_in that is present, non-null and not an unsigned number. Such an
// expires_in is not ignored.
std::optional<TokenAnswer> read_token_answer(std::string_view body)
{
    auto parsed = core::parse_strict_json(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto token = parsed->find("access_token");
    if (token == parsed->end() || !token->is_string())
        return std::nullopt;
    TokenAnswer answer;
    if (auto expires = parsed->find("expires_in"); expires != parsed->end() && !expires->is_null()) {
        if (!expires->is_number_unsigned())
            return std::nullopt;
        answer.expires_in = expires->get<std::uint64_t>();
    }
    // Moved out of the parsed tree, so answer holds the only copy; the caller wipes it after
    // copying it into SecretBytes.
    answer.access_token = std::move(token->get_ref<std::string&>());
    return answer;
}

// now + seconds on the monotonic clock; none when the sum is past what the clock can hold.
std::optional<std::chrono::steady_clock::time_point> expiry_after(
    std::chrono::steady_clock::time_point now, std::uint64_t seconds)
{
    using Clock = std::chrono::steady_clock;
    // Whole seconds left before the clock's maximum; duration_cast truncates, so the bound errs
    // low.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    // Equality is refused too, keeping the sum strictly below max. With room 100, at most 99
    // seconds is accepted.
    if (room < 0 || seconds >= static_cast<std::uint64_t>(room))
        return std::nullopt;
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::string basic_authorization(const core::SecretBytes& id, const core::SecretBytes& secret)
{
    std::string pair;
    pair.reserve(id.size() + 1 + secret.size());
    pair.append(id.view()).append(":").append(secret.view());
    // The plain "id:secret" pair is zeroed once encoded; the returned header still carries the
    // encoded credentials.
    std::string header = "Basic " + core::base64_encode(pair);
    sodium_memzero(pair.data(), pair.size());
    return header;
}

// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count)
{
    // Counts only lead bytes and cuts just before the (count+1)th, so a multi-byte character is
    // never split. With count 2 on "aéb" (a, C3, A9, b): a makes seen 1, C3 makes seen 2, A9 is
    // skipped, and at b seen equals 2, giving "aé".
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (core::is_utf8_continuation(text[i]))
            continue;
        if (seen == count)
            return text.substr(0, i);
        ++seen;
    }
    return text;
}

} // namespace

LuminanceClient::LuminanceClient(
    core::HttpClient http, std::shared_ptr<const auth::SecretStore> secrets, const core::Clock& clock)
    : m_http(std::move(http))
    , m_secrets(std::move(secrets))
    , m_clock(clock)
{
}

Result<std::unique_ptr<LuminanceClient>> LuminanceClient::create(
    std::shared_ptr<const auth::SecretStore> secrets, const core::Clock& clock, LuminanceTestEndpoint test_endpoint)
{
    core::HttpClientOptions options;
    options.default_headers = { { "Accept", "*/*" } };
    options.default_timeout = kRequestTimeout;
    options.user_agent = "Zelvo-Desktop/" + std::string(build::kVersion);
    options.ca_file = std::move(test_endpoint.ca_file);
    options.connect_to = std::move(test_endpoint.connect_to);
    auto http = TRY(core::HttpClient::create(std::move(options)));
    // new is used directly because the constructor is private.
    return std::unique_ptr<LuminanceClient>(new LuminanceClient(std::move(http), std::move(secrets), clock));
}

core::Task<std::optional<CachedToken>> LuminanceClient::take_cached_token()
{
    // Takes the same lock luminance_access_token holds across a token request, so it waits for a
    // refresh in flight instead of racing it.
    auto guard = co_await m_token_lock.lock();
    co_return std::exchange(m_token, std::nullopt);
}

core::Task<void> LuminanceClient::replace_cached_token(std::optional<CachedToken> token)
{
    auto guard = co_await m_token_lock.lock();
    m_token = std::move(token);
}

core::Task<ToolResult<core::SecretBytes>> read_luminance_secret(const LuminanceClient& client, std::string_view name)
{
    auto read = co_await client.m_secrets->read_secret(std::string(name));
    if (!read)
        co_return tl::unexpected(ToolError::execution_failed(read.error().text()));
    // *read is optional: an absent value and an empty value both mean not connected.
    if (!*read || (*read)->empty())
        co_return tl::unexpected(ToolError::not_authenticated());
    co_return std::move(**read);
}

core::Task<ToolResult<core::SecretBytes>> luminance_access_token(
    LuminanceClient& client, const LuminanceConfig& config, bool force)
{
    // Stored-token mode ignores force and the cache. A 401 here is not retried (see
    // send_luminance_request).
    if (config.auth == LuminanceAuth::AccessToken) {
        auto stored = co_await read_luminance_secret(client, kAccessTokenSecret);
        co_return stored;
    }

    // Held until the end, so that callers that come meanwhile wait and then find the token this one obtains.
    auto guard = co_await client.m_token_lock.lock();
    // A cached token without expires_at is reused until replaced. With expiry 100 s away, now + 60
    // < expiry and it is reused; with expiry 59 s away it is renewed.
    if (!force && client.m_token) {
        const auto& cached = *client.m_token;
        if (!cached.expires_at || client.m_clock.monotonic_now() + kTokenMargin < *cached.expires_at)
            co_return core::SecretBytes::copy_of(cached.token.view());
    }

    // Secrets are read only when a new token is needed. A missing one returns "not authenticated"
    // and leaves the cache untouched.
    auto id_read = co_await read_luminance_secret(client, kClientIdSecret);
    const auto id = CO_TRY(id_read);
    auto secret_read = co_await read_luminance_secret(client, kClientSecretSecret);
    const auto secret = CO_TRY(secret_read);

    core::HttpRequest request;
    request.method = "POST";
    request.url = config.instance_url + "/auth/oauth2/token";
    request.headers = {
        { "Authorization", basic_authorization(id, secret) },
        { "Content-Type", "application/x-www-form-urlencoded" },
    };
    request.body = "grant_type=client_credentials";
    auto answer = co_await fetch(client.m_http, std::move(request));
    if (!answer)
        co_return tl::unexpected(ToolError::unreachable("Luminance token endpoint: " + answer.error().text()));

    // A body that could not be read whole counts as empty.
    const std::string_view body = answer->body_too_large ? std::string_view() : std::string_view(answer->http.body);
    const long status = answer->http.status;
    if (is_success(status)) {
        auto token = read_token_answer(body);
        // The raw body is wiped right after parsing, before any return. body is a view into it and
        // is not read again in this branch.
        sodium_memzero(answer->http.body.data(), answer->http.body.size());
        if (!token)
            co_return tl::unexpected(ToolError::execution_failed(std::string(kNoAccessToken)));
        std::optional<std::chrono::steady_clock::time_point> expires_at;
        if (token->expires_in)
            expires_at = expiry_after(client.m_clock.monotonic_now(), *token->expires_in);
        auto value = core::SecretBytes::copy_of(token->access_token);
        sodium_memzero(token->access_token.data(), token->access_token.size());
        // The cache gets its own copy, independent of the returned value. The assignment happens
        // under the guard still held since the lock was taken.
        client.m_token = CachedToken { core::SecretBytes::copy_of(value.view()), expires_at };
        co_return value;
    }
    // 400 and 401 both read as bad credentials; their body is not shown.
    if (status == 400 || status == 401)
        co_return tl::unexpected(ToolError::execution_failed(std::string(kCredentialsRejected)));
    // The body is empty here when it exceeded the limit; otherwise it is decoded lossily and
    // shortened by luminance_http_error_text.
    co_return tl::unexpected(ToolError::execution_failed(
        "token request failed: " + luminance_http_error_text(status, core::utf8_lossy(body))));
}

core::Task<ToolResult<LuminanceResponse>> execute_luminance_request(const LuminanceClient& client,
    const LuminanceConfig& config, const LuminanceRequest& request, std::string_view token)
{
    // Joined as text, so path must begin with "/" to stay under the instance's host.
    auto url = core::parse_absolute_url(config.instance_url + request.path);
    if (!url)
        co_return tl::unexpected(ToolError::invalid_input("invalid request path: " + url.error().text()));
    if (!request.query.empty()) {
        std::string query = form_encode_pairs(request.query);
        // A non-empty query already in the path is kept first. "/x?a=1" with pairs gives "a=1&"
        // followed by the encoded pairs. An empty "?" is simply replaced.
        if (url->has_query() && !url->encoded_query().empty())
            query = std::string(url->encoded_query()) + "&" + query;
        url->set_encoded_query(query);
    }

    core::HttpRequest http;
    http.method = request.method;
    http.url = std::string(url->buffer());
    http.headers = {
        { "Authorization", "Bearer " + std::string(token) },
        { "Accept", "application/json, */*" },
    };
    // Keys are sorted before serialising, so equal JSON always gives the same bytes. A monostate
    // body sends no body and no Content-Type.
    if (const auto* json = std::get_if<core::Json>(&request.body)) {
        core::Json sorted = *json;
        core::sort_json_keys(sorted);
        auto text = core::to_compact_json(sorted);
        if (!text)
            co_return tl::unexpected(ToolError::invalid_input("body is not valid JSON: " + text.error().text()));
        http.headers.push_back({ "Content-Type", "application/json" });
        http.body = std::move(*text);
    } else if (const auto* bytes = std::get_if<BinaryBody>(&request.body)) {
        http.headers.push_back({ "Content-Type", "application/octet-stream" });
        http.body = bytes->bytes;
    }
    // Status is not judged here; 401 and other failures return with their body for the caller to
    // read.
    auto answer = co_await fetch(client.m_http, std::move(http));
    if (!answer)
        co_return tl::unexpected(ToolError::unreachable("Luminance: " + answer.error().text()));
    co_return std::move(*answer);
}

core::Task<ToolResult<LuminanceResponse>> send_luminance_request(
    LuminanceClient& client, const LuminanceConfig& config, const LuminanceRequest& request)
{
    auto token_read = co_await luminance_access_token(client, config, false);
    const auto token = CO_TRY(token_read);
    auto first = co_await execute_luminance_request(client, config, request, token.view());
    // Retries only after a completed 401 in client-credentials mode. Transport errors, other
    // statuses and access-token mode return the first result as is.
    if (!first || first->http.status != 401 || config.auth != LuminanceAuth::ClientCredentials)
        co_return first;
    // force skips a cached token even when it has not expired. On success the new token replaces
    // the cache.
    auto renewed_read = co_await luminance_access_token(client, config, true);
    const auto renewed = CO_TRY(renewed_read);
    auto second = co_await execute_luminance_request(client, config, request, renewed.view());
    co_return second;
}

std::string luminance_http_error_text(long status, std::string_view body_text)
{
    // 429 gets a fixed text and its body is not shown.
    if (status == 429)
        return std::string(kRateLimited);
    const std::string_view reason = core::reason_phrase(status);
    std::string text = "Luminance answered " + std::to_string(status) + " "
        + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
    // Trims first, then cuts to 500 code points. A body of only white space adds no ": " suffix.
    const std::string_view shown = first_characters(core::trim_unicode_white_space(body_text), kErrorBodyCharacters);
    if (!shown.empty())
        text.append(": ").append(shown);
    return text;
}

ToolResult<core::Json> read_luminance_tool_response(
    ResponseKind kind, const LuminanceResponse& response, LuminanceAuth auth)
{
    const auto& http = response.http;
    // Checked before the size and status tests, so even a truncated 401 gets the mode's text.
    if (http.status == 401) {
        const auto text = auth == LuminanceAuth::AccessToken ? kAccessTokenExpired : kFreshTokenRefused;
        return tl::unexpected(ToolError::execution_failed(std::string(text)));
    }
    // A header holding control or non-ASCII bytes is treated as absent.
    const auto content_type = header_text(http.header("Content-Type"));
    const auto content_disposition = header_text(http.header("Content-Disposition"));
    if (response.body_too_large) {
        // 20 MiB / 1 MiB gives 20, so the text reads "larger than 20 MB".
        return tl::unexpected(ToolError::execution_failed(
            "Luminance's response is larger than " + std::to_string(kMaxResponseBytes / (1024 * 1024)) + " MB"));
    }
    if (!is_success(http.status))
        return tl::unexpected(
            ToolError::execution_failed(luminance_http_error_text(http.status, core::utf8_lossy(http.body))));
    // An empty 2xx body, for example on 204, becomes {"status": 204}.
    if (http.body.empty()) {
        core::Json status = core::Json::object();
        status["status"] = http.status;
        return status;
    }
    if (kind == ResponseKind::Binary)
        return shape_file_response(content_type, content_disposition, http.body);
    return parse_json_response(http.body);
}

core::Json shape_file_response(std::optional<std::string_view> content_type,
    std::optional<std::string_view> content_disposition, std::string_view body)
{
    core::Json filename = nullptr;
    if (content_disposition) {
        std::string_view rest = *content_disposition;
        // Walks the ";"-separated parts until a filename is found or none are left. 'attachment;
        // filename="a.pdf"' skips "attachment" and yields a.pdf. Quotes are stripped from both
        // ends, repeated ones included.
        while (filename.is_null()) {
            const auto semicolon = rest.find(';');
            const std::string_view part = core::trim_unicode_white_space(rest.substr(0, semicolon));
            if (part.size() >= 9 && part.starts_with("filename=")) {
                std::string_view name = part.substr(9);
                while (!name.empty() && name.front() == '"')
                    name.remove_prefix(1);
                while (!name.empty() && name.back() == '"')
                    name.remove_suffix(1);
                filename = std::string(name);
            }
            if (semicolon == std::string_view::npos)
                break;
            rest.remove_prefix(semicolon + 1);
        }
    }
    // Both tests must hold: an "application/json" body with invalid UTF-8 still falls back to
    // base64.
    const bool textual = content_type
        && (content_type->starts_with("text/") || content_type->find("json") != std::string_view::npos
            || content_type->find("xml") != std::string_view::npos)
        && core::is_valid_utf8(body);

    core::Json file = core::Json::object();
    file["content"] = textual ? std::string(body) : core::base64_encode(body);
    file["content_type"] = content_type ? core::Json(std::string(*content_type)) : core::Json(nullptr);
    file["encoding"] = textual ? "utf8" : "base64";
    file["filename"] = std::move(filename);
    // The raw body's size, not the length of the base64 text.
    file["size_bytes"] = body.size();
    return file;
}

core::Json parse_json_response(std::string_view body)
{
    auto parsed = core::parse_strict_json(body);
    // A body that is not strict JSON is returned as lossily decoded text instead of an error.
    if (!parsed) {
        core::Json text = core::Json::object();
        text["text"] = core::utf8_lossy(body);
        return text;
    }
    core::sort_json_keys(*parsed);
    return std::move(*parsed);
}

std::optional<std::string_view> header_text(std::optional<std::string_view> value)
{
    if (!value)
        return std::nullopt;
    for (unsigned char c : *value) {
        // Tab is the only control byte allowed. A value holding "é" (bytes above 126) gives none.
        if (c != '\t' && (c < 32 || c > 126))
            return std::nullopt;
    }
    return value;
}

core::Task<ToolResult<core::Json>> call_luminance_operation(
    LuminanceClient& client, LuminanceConfig config, const Operation& operation, core::Json input)
{
    // A bad input fails here, before any token is fetched or any request is sent.
    const LuminanceRequest request = CO_TRY(build_luminance_request(operation, input));
    auto sent = co_await send_luminance_request(client, config, request);
    const LuminanceResponse response = CO_TRY(sent);
    // The mode is passed so a 401 gets the matching text.
    co_return read_luminance_tool_response(operation.response, response, config.auth);
}

} // namespace zelvo::tools::connectors::luminance
