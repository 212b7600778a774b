#pragma once
// Outgoing HTTP on libcurl: the system CA store, the proxy from the environment (http_proxy, https_proxy,
// no_proxy), a per-request time-out, optional streaming of the body, redirects off unless asked.
// Calls block the calling thread: run them on the blocking pool (core::spawn_blocking), never on the main
// thread or a run-time worker.

#include "core/result.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::core {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method { "GET" };
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
    // The whole exchange (connect, send, response); nullopt: no limit of the request's own.
    std::optional<std::chrono::milliseconds> timeout;
    bool follow_redirects { false };
    // When set, body bytes are handed here as they arrive instead of being collected in HttpResponse::body.
    // Returning false aborts the transfer (the call then fails with kind Cancelled).
    std::function<bool(std::string_view chunk)> on_body_chunk;
};

struct HttpResponse {
    long status {};
    std::vector<HttpHeader> headers; // of the final response, names as sent
    std::string body; // empty when on_body_chunk was used

    // First header with this name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view reason_phrase(long status);

// Settings shared by every request of one client.
struct HttpClientOptions {
    std::vector<HttpHeader> default_headers;
    std::optional<std::chrono::milliseconds> default_timeout;
    std::string user_agent; // empty: no User-Agent header
};

// A client is cheap to copy; copies share nothing mutable. Thread-safe: each call uses its own easy handle.
class HttpClient {
public:
    // Checks the options. libcurl (and OpenSSL under it) starts with the first send of the process, not here, so
    // that a client made at start-up costs nothing before the window is shown.
    static Result<HttpClient> create(HttpClientOptions options = {});

    // Sends one request. A transport failure (DNS, connect, TLS, time-out, protocol) is an error of kind Http
    // (Timeout for a time-out) whose text is curl's description; any HTTP status is a success.
    Result<HttpResponse> send(const HttpRequest& request) const;

    const HttpClientOptions& options() const { return m_options; }

private:
    explicit HttpClient(HttpClientOptions options)
        : m_options(std::move(options))
    {
    }
    HttpClientOptions m_options;
};

} // namespace zelvo::core
