#include "core/http.h"

#include "core/lazy_library.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <exception>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <pthread.h>

namespace zelvo::core {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// RFC 9110 token characters: what a method or a header name may hold.
bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c)
            || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// A header value may not end the header line early: CR, LF and NUL would let it add lines of its own.
bool is_safe_header_value(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<void> check_headers(const std::vector<HttpHeader>& headers)
{
    for (const auto& header : headers) {
        if (!is_token(header.name))
            return fail(Error::message("invalid HTTP header name \"" + header.name + "\""));
        if (!is_safe_header_value(header.value))
            return fail(Error::message("invalid value of HTTP header \"" + header.name + "\""));
    }
    return {};
}

// libcurl, loaded and started by the first request: it brings its TLS library, LDAP, SSH and the rest of its
// dependencies, a few MB of the UI process that nothing before the window needs. The GnuTLS build of it
// ("libcurl-gnutls.so.4", the same API as the OpenSSL build the headers come from): GnuTLS is among libcurl's
// dependencies in either build (LDAP and RTMP use it), while the OpenSSL build would add libssl and OpenSSL's set-up
// (its configuration, engines and error strings), about 2 MB more of any process that sends a request. The functions
// this file calls, looked up at each load.
struct CurlFunctions {
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)();
    const char* (*easy_strerror)(CURLcode code);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    curl_slist* (*slist_append)(curl_slist* list, const char* line);
    void (*slist_free_all)(curl_slist* list);
    void (*libssh2_exit)(); // null for a libcurl built without libssh2
};

// The loaded library (core/lazy_library.h's releasable form): every transfer holds a lease from before its first
// curl call to after its last; it is unloaded (curl_global_cleanup, then dlclose) only when asked to
// (release_http_library_when_idle) and only while no lease is held, so curl's code never goes away under a
// transfer, its callbacks or its handles, and requests that follow each other never pay a reload. A request after
// an unload loads it again (about 3 ms). What stays mapped after an unload: libraries marked NODELETE (libcrypto,
// which libssh2 links, and p11-kit, which GnuTLS links) and those the rest of the process had loaded anyway;
// GnuTLS, nettle, libssh2, LDAP and the others go. None of them leaves code behind that runs later: their atexit
// handlers run at dlclose, and no thread-specific value with a destructor is set by a transfer here. Not
// forwarders: an unload would leave their kept addresses dangling, and curl_easy_setopt and curl_easy_getinfo are
// variadic, which a forwarder cannot pass on.
class Libcurl final : public ReleasableLibrary {
public:
    // The process's one libcurl, never destroyed: a transfer still running at exit keeps its library.
    static Libcurl& instance()
    {
        static auto* library = new Libcurl();
        return *library;
    }

    // The functions of the loaded library, for the holder of a lease, which keeps them valid.
    const CurlFunctions& functions(const Lease&) const { return m_functions; }

private:
    Libcurl()
        : ReleasableLibrary("libcurl-gnutls.so.4", "libcurl")
    {
    }

    Result<void> start(const LoadedLibrary& library) override
    {
        CurlFunctions curl {};
        TRY(library.find("curl_global_init", curl.global_init));
        TRY(library.find("curl_global_cleanup", curl.global_cleanup));
        TRY(library.find("curl_easy_strerror", curl.easy_strerror));
        TRY(library.find("curl_easy_init", curl.easy_init));
        TRY(library.find("curl_easy_cleanup", curl.easy_cleanup));
        TRY(library.find("curl_easy_setopt", curl.easy_setopt));
        TRY(library.find("curl_easy_perform", curl.easy_perform));
        TRY(library.find("curl_easy_getinfo", curl.easy_getinfo));
        TRY(library.find("curl_slist_append", curl.slist_append));
        TRY(library.find("curl_slist_free_all", curl.slist_free_all));
        // libssh2, which libcurl links for its SFTP and SCP support, sets up OpenSSL's engines in its first
        // libssh2_init (from curl_global_init): 1.5 MB of libcrypto made resident for protocols a transfer here
        // never allows (CURLOPT_PROTOCOLS_STR below). Initialised first without its crypto set-up, libssh2 counts
        // curl's call as a second one and leaves OpenSSL alone; OpenSSL would still set itself up on first use.
        // Its matching libssh2_exit comes after curl's cleanup. A libcurl built without libssh2 has neither.
        using Libssh2Init = int(int flags);
        constexpr int libssh2_init_no_crypto = 0x0001; // LIBSSH2_INIT_NO_CRYPTO
        auto* libssh2_init = reinterpret_cast<Libssh2Init*>(library.optional_function("libssh2_init"));
        curl.libssh2_exit = reinterpret_cast<void (*)()>(library.optional_function("libssh2_exit"));
        if (libssh2_init && curl.libssh2_exit)
            libssh2_init(libssh2_init_no_crypto);
        else
            curl.libssh2_exit = nullptr;
        if (CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            std::string why = std::string("could not initialise libcurl: ") + curl.easy_strerror(code);
            if (curl.libssh2_exit)
                curl.libssh2_exit();
            return fail(Error(ErrorKind::Http, std::move(why)));
        }
        m_functions = curl;
        return {};
    }

    void stop() override
    {
        m_functions.global_cleanup();
        if (m_functions.libssh2_exit)
            m_functions.libssh2_exit();
        m_functions = {};
    }

    CurlFunctions m_functions {};
};

struct EasyDeleter {
    const CurlFunctions* curl;
    void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};

// State the curl callbacks share with one send() call. Lives on send()'s stack for the whole transfer.
struct Transfer {
    const CurlFunctions* curl {};
    CURL* handle {};
    const HttpRequest* request {};
    bool started { false }; // on_response_start was called
    HttpResponse response;
    bool aborted_by_receiver { false };
    bool stopped { false };
    bool resolving { false }; // curl started to look up a host name
    std::exception_ptr receiver_failure;
};

// Called by curl before it starts to look up a host name (also one written as an address).
extern "C" int on_resolver_start(void*, void*, void* user) noexcept
{
    static_cast<Transfer*>(user)->resolving = true;
    return 0;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Called by curl once per header line, for every response it reads (interim, redirects, proxy CONNECT replies).
// A status line starts a new response, so only the headers of the last one are kept.
extern "C" size_t on_header_line(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            transfer->response.headers.clear();
            return length;
        }
        line = trim(line);
        if (line.empty())
            return length;
        if ((data[0] == ' ' || data[0] == '\t') && !transfer->response.headers.empty()) {
            // An obsolete folded line continues the previous header's value.
            auto& value = transfer->response.headers.back().value;
            value.append(" ").append(line);
            return length;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return length;
        transfer->response.headers.push_back(
            HttpHeader { std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))) });
        return length;
    } catch (...) {
        transfer->receiver_failure = std::current_exception();
        return 0;
    }
}

bool stop_requested(Transfer& transfer)
{
    if (transfer.request->stop && transfer.request->stop->stop_requested())
        transfer.stopped = true;
    return transfer.stopped;
}

// Called by curl while the transfer runs, also while nothing arrives (about once a second then): a non-zero
// return ends the transfer.
extern "C" int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    return stop_requested(*static_cast<Transfer*>(user)) ? 1 : 0;
}

extern "C" size_t on_body_bytes(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (stop_requested(*transfer))
        return 0;
    try {
        if (transfer->request->on_body_chunk) {
            if (length == 0)
                return 0;
            if (!transfer->started && transfer->request->on_response_start) {
                transfer->started = true;
                long status = 0;
                transfer->curl->easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
                if (!transfer->request->on_response_start(status, transfer->response.headers)) {
                    transfer->aborted_by_receiver = true;
                    return 0;
                }
            }
            if (!transfer->request->on_body_chunk(std::string_view(data, length))) {
                transfer->aborted_by_receiver = true;
                return 0;
            }
            return length;
        }
        transfer->response.body.append(data, length);
        return length;
    } catch (...) {
        transfer->receiver_failure = std::current_exception();
        return 0;
    }
}

// With CURLOPT_NOSIGNAL curl leaves SIGPIPE to the program, and a TLS write on a connection the peer has closed
// raises it in the writing thread. For the length of one transfer the calling thread blocks it, and a SIGPIPE
// the transfer raised is taken off the thread again, so the write fails with EPIPE instead of ending the process.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~SigpipeGuard()
    {
        if (!m_was_pending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec no_wait {};
                sigtimedwait(&m_pipe, nullptr, &no_wait);
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_was_pending { false };
};

std::string exception_text(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

bool release_http_library_when_idle()
{
    return Libcurl::instance().release_when_idle();
}

Result<void> check_http_headers(const std::vector<HttpHeader>& headers)
{
    return check_headers(headers);
}

HttpStopSource::HttpStopSource()
    : m_flags { std::make_shared<std::atomic<bool>>(false) }
{
}

HttpStopSource HttpStopSource::child() const
{
    HttpStopSource child;
    child.m_flags.insert(child.m_flags.end(), m_flags.begin(), m_flags.end());
    return child;
}

void HttpStopSource::request_stop() const noexcept
{
    m_flags.front()->store(true);
}

bool HttpStopSource::stop_requested() const noexcept
{
    return std::any_of(m_flags.begin(), m_flags.end(), [](const auto& flag) { return flag->load(); });
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (const auto& h : headers) {
        if (equals_ignoring_case(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

namespace {

struct ReasonPhrase {
    long status;
    std::string_view text;
};

constexpr ReasonPhrase kReasonPhrases[] = {
    { 100, "Continue" },
    { 101, "Switching Protocols" },
    { 200, "OK" },
    { 201, "Created" },
    { 202, "Accepted" },
    { 203, "Non-Authoritative Information" },
    { 204, "No Content" },
    { 205, "Reset Content" },
    { 206, "Partial Content" },
    { 300, "Multiple Choices" },
    { 301, "Moved Permanently" },
    { 302, "Found" },
    { 303, "See Other" },
    { 304, "Not Modified" },
    { 307, "Temporary Redirect" },
    { 308, "Permanent Redirect" },
    { 400, "Bad Request" },
    { 401, "Unauthorized" },
    { 402, "Payment Required" },
    { 403, "Forbidden" },
    { 404, "Not Found" },
    { 405, "Method Not Allowed" },
    { 406, "Not Acceptable" },
    { 407, "Proxy Authentication Required" },
    { 408, "Request Timeout" },
    { 409, "Conflict" },
    { 410, "Gone" },
    { 411, "Length Required" },
    { 412, "Precondition Failed" },
    { 413, "Content Too Large" },
    { 414, "URI Too Long" },
    { 415, "Unsupported Media Type" },
    { 416, "Range Not Satisfiable" },
    { 417, "Expectation Failed" },
    { 421, "Misdirected Request" },
    { 422, "Unprocessable Content" },
    { 425, "Too Early" },
    { 426, "Upgrade Required" },
    { 428, "Precondition Required" },
    { 429, "Too Many Requests" },
    { 431, "Request Header Fields Too Large" },
    { 451, "Unavailable For Legal Reasons" },
    { 500, "Internal Server Error" },
    { 501, "Not Implemented" },
    { 502, "Bad Gateway" },
    { 503, "Service Unavailable" },
    { 504, "Gateway Timeout" },
    { 505, "HTTP Version Not Supported" },
    { 511, "Network Authentication Required" },
};

} // namespace

std::string_view reason_phrase(long status)
{
    for (const auto& phrase : kReasonPhrases) {
        if (phrase.status == status)
            return phrase.text;
    }
    return "";
}

Result<HttpClient> HttpClient::create(HttpClientOptions options)
{
    TRY(check_headers(options.default_headers));
    if (!is_safe_header_value(options.user_agent))
        return fail(Error::message("invalid User-Agent"));
    // curl takes both as C strings: a NUL would cut them short.
    if (options.ca_file.find('\0') != std::string::npos)
        return fail(Error::message("invalid CA file name"));
    for (const auto& entry : options.connect_to) {
        if (std::count(entry.begin(), entry.end(), ':') < 3 || !is_safe_header_value(entry))
            return fail(Error::message("invalid connect-to entry \"" + entry + "\""));
    }
    return HttpClient(std::move(options));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const
{
    // libcurl, and the TLS library under it, start with the first request rather than with the first client: a
    // client made at start-up (crash reporting's) costs nothing until it is used. The lease outlives every other
    // local here, so the library stays loaded until the last curl call of this transfer has returned.
    auto lease = Libcurl::instance().lease();
    if (!lease)
        return fail(Error(ErrorKind::Http, lease.error().text()));
    const CurlFunctions& curl = Libcurl::instance().functions(*lease);
    if (!is_token(request.method))
        return fail(Error::message("invalid HTTP method \"" + request.method + "\""));
    TRY(check_headers(request.headers));

    std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter { &curl });
    if (!easy)
        return fail(Error(ErrorKind::Http, "could not create a libcurl handle"));
    CURL* h = easy.get();

    // Headers of the request replace default headers of the same name; "Expect:" stops curl from waiting for a
    // 100 Continue before larger bodies.
    curl_slist* header_list = nullptr;
    auto free_list = [&curl](curl_slist** list) { curl.slist_free_all(*list); };
    std::unique_ptr<curl_slist*, decltype(free_list)> list_guard(&header_list, free_list);
    bool lines_ok = true;
    auto add_line = [&](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the list as it was.
        if (curl_slist* grown = curl.slist_append(header_list, line.c_str()))
            header_list = grown;
        else
            lines_ok = false;
    };
    auto header_line = [](const HttpHeader& header) {
        // "Name;" is curl's way to send a header whose value is empty.
        return header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    };
    for (const auto& header : m_options.default_headers) {
        const bool overridden = std::any_of(request.headers.begin(), request.headers.end(),
            [&](const HttpHeader& own) { return equals_ignoring_case(own.name, header.name); });
        if (!overridden)
            add_line(header_line(header));
    }
    for (const auto& header : request.headers)
        add_line(header_line(header));
    add_line("Expect:");
    curl_slist* connect_to = nullptr;
    auto free_connect_to = [&curl](curl_slist** list) { curl.slist_free_all(*list); };
    std::unique_ptr<curl_slist*, decltype(free_connect_to)> connect_to_guard(&connect_to, free_connect_to);
    for (const auto& entry : m_options.connect_to) {
        if (curl_slist* grown = curl.slist_append(connect_to, entry.c_str()))
            connect_to = grown;
        else
            lines_ok = false;
    }
    if (!lines_ok)
        return fail(Error(ErrorKind::Http, "out of memory while building the request headers"));

    if (request.stop && request.stop->stop_requested())
        return fail(Error(ErrorKind::Cancelled, "the HTTP transfer was stopped"));
    Transfer transfer;
    transfer.curl = &curl;
    transfer.handle = h;
    transfer.request = &request;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Threads other than the caller's may run; curl must not use signals for its time-outs.
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Only web requests, whatever the URL or a redirect names (no file:, no other schemes).
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // CURLOPT_PROXY stays unset on purpose: curl then takes the proxy from http_proxy, https_proxy and no_proxy.
    // Without a CA file of the client's own, curl uses the system's CA store. A CA file of the client's own takes
    // its place: no CA folder beside it (libcurl's GnuTLS build would also read every file of the system's folder
    // at each connection, and trust it).
    if (!m_options.ca_file.empty()) {
        curl.easy_setopt(h, CURLOPT_CAINFO, m_options.ca_file.c_str());
        curl.easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (connect_to)
        curl.easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    if (!m_options.user_agent.empty())
        curl.easy_setopt(h, CURLOPT_USERAGENT, m_options.user_agent.c_str());
    const auto timeout = request.timeout ? request.timeout : m_options.default_timeout;
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout ? static_cast<long>(std::max<long long>(timeout->count(), 1)) : 0L);
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    if (request.follow_redirects)
        curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);

    if (request.method == "HEAD") {
        curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && request.body.empty()) {
        curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
            curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
        if (request.method != "POST")
            curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_bytes);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl.easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start);
    curl.easy_setopt(h, CURLOPT_RESOLVER_START_DATA, &transfer);
    if (request.stop) {
        curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }

    CURLcode code;
    {
        SigpipeGuard no_sigpipe;
        code = curl.easy_perform(h);
    }
    if (code != CURLE_OK && transfer.resolving && code != CURLE_COULDNT_RESOLVE_HOST
        && code != CURLE_COULDNT_RESOLVE_PROXY) {
        // Stopped while a host name was being looked up. libcurl 7.88 waits for its lookup thread before it
        // returns; a libcurl that does not leaves that thread running in its code past this transfer.
        curl_off_t lookup_us = 0;
        curl.easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup_us);
        if (lookup_us == 0)
            lease->pin();
    }
    if (transfer.receiver_failure)
        return fail(Error(ErrorKind::Internal,
            "the receiver of an HTTP response failed: " + exception_text(transfer.receiver_failure)));
    if (transfer.stopped)
        return fail(Error(ErrorKind::Cancelled, "the HTTP transfer was stopped"));
    if (transfer.aborted_by_receiver)
        return fail(Error(ErrorKind::Cancelled, "the receiver stopped the HTTP transfer"));
    if (code != CURLE_OK) {
        std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl.easy_strerror(code));
        return fail(Error(code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Http, std::move(text)));
    }
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

} // namespace zelvo::core
