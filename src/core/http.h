#pragma once
// Outgoing HTTP on libcurl: the system CA store, the proxy from the environment (http_proxy, https_proxy,
// no_proxy), a per-request time-out, optional streaming of the body, redirects off unless asked, a stop flag.
// HttpClient::send blocks the calling thread: run it on the blocking pool, never on the main thread or a
// run-time worker. send_cancellable (core/http_task.h) does that for a task and stops the transfer when the
// task stops waiting.

#include "core/result.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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

// Stops transfers from any thread. Copies share their flags; a child is stopped by its own request_stop and by
// every stop of the source it came from (so one source can stop every transfer of a connection, and a child
// only one of them). A transfer notices a stop the next time curl reports progress (at least about once a
// second, even while nothing arrives) or hands it body bytes, and then fails with kind Cancelled.
class HttpStopSource {
public:
    HttpStopSource();

    HttpStopSource child() const;
    void request_stop() const noexcept;
    bool stop_requested() const noexcept;

private:
    // Its own flag first, then those of the sources it descends from.
    std::vector<std::shared_ptr<std::atomic<bool>>> m_flags;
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
    // When set with on_body_chunk, called once with the final response's status and headers just before its
    // first body bytes go to on_body_chunk (not at all for a response without a body), so that the receiver can tell
    // how to read them. Returning false aborts the transfer as on_body_chunk does.
    std::function<bool(long status, const std::vector<HttpHeader>& headers)> on_response_start;
    // None: only the time-out and the receiver end the transfer early.
    std::optional<HttpStopSource> stop;
};

struct HttpResponse {
    long status {};
    std::vector<HttpHeader> headers; // of the final response, names as sent
    std::string body; // empty when on_body_chunk was used

    // First header with this name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Whether every name is an HTTP token and no value holds CR, LF or NUL (what send checks too); the error names
// the first header that is not.
Result<void> check_http_headers(const std::vector<HttpHeader>& headers);

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view reason_phrase(long status);

// libcurl is loaded by the first request and stays loaded until this is called: it then unloads libcurl and the
// libraries it brought (GnuTLS, libssh2, LDAP and more: about 2 MB of the UI process; libcrypto and p11-kit are
// made to stay once loaded) at once when no transfer runs, else once the transfers running now have ended, unless
// another starts meanwhile. The next request loads it again, which costs it a few
// milliseconds: call this where the program knows that no request follows soon (after a lone request such as a
// crash report sent at start), never between requests that follow each other. A lone request of the UI process
// that comes at every start (the update check) goes out from a child process instead (core/fetch_child.h), so that
// libcrypto and p11-kit never come in. Returns whether it unloaded at once.
// Thread-safe; it may wait for another thread's dlopen, so not for the main thread or a task.
bool release_http_library_when_idle();

// Settings shared by every request of one client.
struct HttpClientOptions {
    std::vector<HttpHeader> default_headers;
    std::optional<std::chrono::milliseconds> default_timeout;
    std::string user_agent; // empty: no User-Agent header
    // For tests that stand in for an outside service, never set by the product: a PEM file of the certificate
    // authorities that TLS peers are checked against instead of the system's store (empty: the system's), and
    // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries that send connections meant for HOST:PORT to another
    // address while the URL, the Host header and the certificate check keep the named host (curl's connect-to
    // form; an empty part keeps that part).
    std::string ca_file;
    std::vector<std::string> connect_to;
};

// A client is cheap to copy; copies share nothing mutable. Thread-safe: each call uses its own easy handle.
class HttpClient {
public:
    // Checks the options. libcurl (and GnuTLS under it) starts with the first send of the process (the first after
    // a release), not here, so that a client made at start-up costs nothing before the window is shown.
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
