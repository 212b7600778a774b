#include "core/http.h"
#include "core/http_task.h"

#include "support/child_test.h"
#include "support/http_server.h"
#include "support/luminance_service.h"
#include "support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;
using zelvo::test::HttpServer;
using zelvo::test::ScriptedResponse;

// Requests to the loopback server must not be routed through a proxy the machine happens to name.
class HttpClientTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so every proxy variable is cleared before m_server
    // starts, and restored only after the server is destroyed.
    zelvo::test::ScopedEnv m_no_http_proxy { "http_proxy", nullptr };
    zelvo::test::ScopedEnv m_no_https_proxy { "https_proxy", nullptr };
    zelvo::test::ScopedEnv m_no_https_proxy_upper { "HTTPS_PROXY", nullptr };
    zelvo::test::ScopedEnv m_no_all_proxy { "all_proxy", nullptr };
    zelvo::test::ScopedEnv m_no_all_proxy_upper { "ALL_PROXY", nullptr };
    HttpServer m_server;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only return from void
// functions; the streamed error text is evaluated only when the check fails.
HttpClient make_client(HttpClientOptions options = {})
{
    auto client = HttpClient::create(std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error().text();
    return std::move(client).value();
}

// An empty user_agent is passed through as is, so callers that only want headers or a time-out
// leave the client's own agent choice alone.
HttpClientOptions client_options(std::vector<HttpHeader> default_headers,
    std::optional<std::chrono::milliseconds> default_timeout = std::nullopt, std::string user_agent = "")
{
    HttpClientOptions options;
    options.default_headers = std::move(default_headers);
    options.default_timeout = default_timeout;
    options.user_agent = std::move(user_agent);
    return options;
}

// Builds a request with no headers, body or time-out, so each test sets only the fields it is
// about.
HttpRequest request_to(std::string url, std::string method = "GET")
{
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

ScriptedResponse reply(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
{
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

// A path scripted with this reads the request and never replies, so only a time-out or a stop can
// end the transfer.
ScriptedResponse hang()
{
    ScriptedResponse response;
    response.never_answer = true;
    return response;
}

TEST_F(HttpClientTest, SendsHeadersAndBodyAndReturnsStatusHeadersAndBody)
{
    ScriptedResponse reply;
    reply.status = 201;
    reply.headers = { { "X-Reply", "yes" }, { "Set-Cookie", "a=1" } };
    reply.body = "created";
    m_server.respond("/items", reply);

    // X-Replaced appears in both the defaults and the request under different letter cases, to
    // check that the request's header replaces the default one by name regardless of case.
    auto client = make_client(
        client_options({ { "X-Default", "d" }, { "X-Replaced", "from default" } }, std::nullopt, "zelvo-test/1"));
    HttpRequest request;
    request.method = "POST";
    request.url = m_server.url("/items?x=1");
    request.headers = { { "x-replaced", "from request" }, { "X-Own", "o" } };
    request.body = std::string(2 * 1024 * 1024, 'b'); // large enough that curl would otherwise ask for 100 Continue

    auto response = client.send(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "created");
    // Looking headers up as x-reply and SET-COOKIE shows that header() matches names without
    // regard to case.
    EXPECT_EQ(response->header("x-reply"), "yes");
    EXPECT_EQ(response->header("SET-COOKIE"), "a=1");
    EXPECT_EQ(response->header("X-Missing"), std::nullopt);

    auto seen = m_server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/items?x=1");
    EXPECT_EQ(seen[0].body, request.body);
    EXPECT_EQ(seen[0].header("X-Default"), "d");
    EXPECT_EQ(seen[0].header("X-Own"), "o");
    EXPECT_EQ(seen[0].header("User-Agent"), "zelvo-test/1");
    // With a 2 MiB body the client must have suppressed the Expect header itself, since the server
    // saw none.
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
    // Counts both spellings because either could reach the wire; exactly one copy, carrying the
    // request's value, proves the default was dropped rather than sent alongside.
    int replaced = 0;
    for (const auto& [name, value] : seen[0].headers) {
        if (name == "X-Replaced" || name == "x-replaced") {
            ++replaced;
            EXPECT_EQ(value, "from request");
        }
    }
    EXPECT_EQ(replaced, 1);
}

TEST_F(HttpClientTest, MethodsCarryTheirBodies)
{
    struct Case {
        const char* method;
        std::string body;
        std::string expected_response_body;
    };
    // DELETE appears with and without a body to show an empty body is sent as no body and a
    // non-empty one is still carried.
    const Case cases[] = {
        { "GET", "", "answer" },
        { "HEAD", "", "" },
        { "PUT", "put body", "answer" },
        { "PATCH", "patch body", "answer" },
        { "DELETE", "", "answer" },
        { "DELETE", "delete body", "answer" },
    };
    // One client and one scripted path serve all cases, so the server's record grows by one per
    // case and case i is found at index i.
    m_server.respond("/m", reply(200, "answer"));
    auto client = make_client();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.method) + " with body \"" + c.body + "\"");
        HttpRequest request;
        request.method = c.method;
        request.url = m_server.url("/m");
        request.body = c.body;
        auto response = client.send(request);
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->status, 200);
        // HEAD expects an empty body even though the path answers "answer", because a HEAD
        // response carries headers only.
        EXPECT_EQ(response->body, c.expected_response_body);
        auto seen = m_server.requests();
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen[i].method, c.method);
        EXPECT_EQ(seen[i].body, c.body);
    }
}

TEST_F(HttpClientTest, AnyStatusIsASuccess)
{
    auto client = make_client();
    // No answer is scripted for this path, so the server's own 404 "not found" comes back as a
    // value, not as an error.
    auto response = client.send(request_to(m_server.url("/nothing-here")));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "not found");
}

TEST_F(HttpClientTest, TimeOutIsAnErrorOfKindTimeout)
{
    m_server.respond("/hang", hang());
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> client_default;
        std::optional<std::chrono::milliseconds> request_own;
    };
    // In the third case the client default is an hour, so the send ends within the test only if
    // the request's 300 ms takes precedence over it.
    const Case cases[] = {
        { "the request's own time-out", std::nullopt, 300ms },
        { "the client's default time-out", 300ms, std::nullopt },
        { "the request's time-out wins over the default", std::chrono::hours(1), 300ms },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = make_client(client_options({}, c.client_default));
        HttpRequest request;
        request.url = m_server.url("/hang");
        request.timeout = c.request_own;
        auto response = client.send(request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind(), ErrorKind::Timeout);
        // Searching for "imed out" accepts both "Timed out" and "timed out" in the message.
        EXPECT_NE(response.error().text().find("imed out"), std::string::npos) << response.error().text();
    }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked)
{
    m_server.respond("/old", reply(302, "moved", { { "Location", "/new" }, { "X-Hop", "first" } }));
    m_server.respond("/new", reply(200, "arrived", { { "X-Final", "yes" } }));
    auto client = make_client();

    // Without follow_redirects the 302 itself, its body and its Location header are the result,
    // and the server sees a single request.
    auto stay = client.send(request_to(m_server.url("/old")));
    ASSERT_TRUE(stay.has_value()) << stay.error().text();
    EXPECT_EQ(stay->status, 302);
    EXPECT_EQ(stay->body, "moved");
    EXPECT_EQ(stay->header("Location"), "/new");
    ASSERT_EQ(m_server.requests().size(), 1u);

    auto follow_request = request_to(m_server.url("/old"));
    follow_request.follow_redirects = true;
    auto follow = client.send(follow_request);
    ASSERT_TRUE(follow.has_value()) << follow.error().text();
    EXPECT_EQ(follow->status, 200);
    EXPECT_EQ(follow->body, "arrived");
    EXPECT_EQ(follow->header("X-Final"), "yes");
    EXPECT_EQ(follow->header("X-Hop"), std::nullopt) << "headers must be those of the final response only";
    auto seen = m_server.requests();
    // Three requests in all: the first /old, then /old again and /new for the followed send.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].target, "/new");
}

TEST_F(HttpClientTest, StreamsChunksAsTheyArrive)
{
    // The promise links the receiver callback, running on the client's thread, with the server's
    // hook before the second chunk.
    std::promise<void> first_delivered;
    auto first_seen = first_delivered.get_future();
    bool second_waited_for_first = false;
    ScriptedResponse streamed;
    streamed.chunks = { "first", "second", "third" };
    // The server sends "second" only after the receiver has been handed "first": a client that collects the
    // whole body before calling the receiver never gets there.
    streamed.before_chunk = [&](std::size_t index) {
        if (index == 1)
            second_waited_for_first = first_seen.wait_for(60s) == std::future_status::ready;
    };
    m_server.respond("/stream", streamed);

    std::string received;
    bool signalled = false;
    HttpRequest request;
    request.url = m_server.url("/stream");
    request.on_body_chunk = [&](std::string_view chunk) {
        received.append(chunk);
        // "first" is 5 characters; waiting for at least 5 received bytes signals once even if the
        // first chunk arrives in pieces.
        if (!signalled && received.size() >= 5) {
            signalled = true;
            first_delivered.set_value();
        }
        return true;
    };
    auto response = make_client().send(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_TRUE(second_waited_for_first);
    EXPECT_EQ(received, "firstsecondthird");
    EXPECT_EQ(response->status, 200);
    // When on_body_chunk takes the chunks, the body is not also collected into the response.
    EXPECT_TRUE(response->body.empty());
}

TEST_F(HttpClientTest, ReceiverCanStopTheTransfer)
{
    ScriptedResponse streamed;
    streamed.chunks = { "one", "two" };
    m_server.respond("/stream", streamed);
    HttpRequest request;
    request.url = m_server.url("/stream");
    int calls = 0;
    request.on_body_chunk = [&](std::string_view) {
        ++calls;
        return false;
    };
    auto response = make_client().send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ErrorKind::Cancelled);
    // Returning false from the first call ends the transfer, so the receiver never sees "two" and
    // the send reports Cancelled.
    EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, StopEndsAHeldTransferAndItsChildren)
{
    // The server reads each request and never answers: only a stop ends these transfers.
    m_server.respond("/held", hang());
    struct Case {
        const char* name;
        bool stop_parent;
    };
    for (const Case& c : { Case { .name = "own stop", .stop_parent = false },
             Case { .name = "stop of the parent source", .stop_parent = true } }) {
        SCOPED_TRACE(c.name);
        HttpStopSource parent;
        // The request holds the child source, so a stop on either the child or the parent must
        // reach the transfer.
        HttpStopSource own = parent.child();
        HttpRequest request = request_to(m_server.url("/held"));
        request.stop = own;
        const auto before = m_server.requests().size();
        auto sent = std::async(std::launch::async, [&] { return make_client().send(request); });
        // Waits until the server has the request, so the stop lands on a transfer in flight rather
        // than before it began.
        ASSERT_TRUE(m_server.wait_for_requests(before + 1));
        (c.stop_parent ? parent : own).request_stop();
        auto response = sent.get();
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind(), ErrorKind::Cancelled);
    }
    // A child's stop leaves its parent and siblings running.
    HttpStopSource parent;
    // Each call to child() gives a fresh child: the one stopped here is discarded, and the one
    // checked below stands for an untouched sibling.
    parent.child().request_stop();
    EXPECT_FALSE(parent.stop_requested());
    EXPECT_FALSE(parent.child().stop_requested());
}

TEST_F(HttpClientTest, CancellableSendAnswersAndStopsWhenTheTaskStopsWaiting)
{
    m_server.respond("/body", reply(201, "made"));
    m_server.respond("/held", hang());
    auto answered = block_on(send_cancellable(make_client(), request_to(m_server.url("/body"))));
    ASSERT_TRUE(answered.has_value()) << answered.error().text();
    EXPECT_EQ(answered->status, 201);
    EXPECT_EQ(answered->body, "made");

    // The deadline cancels the wait; it ends only once curl has let go of the transfer, so reaching the
    // assertions at all shows that the held request was stopped (the server never answers it).
    auto timed_out = block_on(with_timeout(send_cancellable(make_client(), request_to(m_server.url("/held"))), 300ms));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::Timeout);
}

TEST_F(HttpClientTest, ThrowingReceiverBecomesAnError)
{
    m_server.respond("/body", reply(200, "x"));
    HttpRequest request;
    request.url = m_server.url("/body");
    // The exception must not pass through curl; the send turns it into an Internal error whose
    // text keeps the exception's message.
    request.on_body_chunk = [](std::string_view) -> bool { throw std::runtime_error("receiver broke"); };
    auto response = make_client().send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ErrorKind::Internal);
    EXPECT_NE(response.error().text().find("receiver broke"), std::string::npos);
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironment)
{
    // The loopback server plays the proxy: a request for another host reaches it in absolute form.
    m_server.respond("http://zelvo-proxy-test.invalid/through", reply(200, "via proxy"));
    // Points http_proxy at the loopback server for this scope only, overriding the fixture's
    // cleared value; the fixture's own variable comes back when proxy is destroyed.
    zelvo::test::ScopedEnv proxy("http_proxy", m_server.url().c_str());
    auto response = make_client().send(request_to("http://zelvo-proxy-test.invalid/through"));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->body, "via proxy");
    auto seen = m_server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A proxy receives the absolute URL as the request target, which is how the test knows the
    // request went through the proxy path.
    EXPECT_EQ(seen[0].target, "http://zelvo-proxy-test.invalid/through");
}

// A test stands in for an outside service under the service's own name: the connection goes to the mapped
// address, the request still names the host of the URL.
TEST_F(HttpClientTest, ConnectToSendsTheConnectionElsewhereUnderTheSameName)
{
    m_server.respond("/mapped", reply(200, "mapped"));
    HttpClientOptions options;
    // Entries take the form host:port:connect-host:connect-port, here mapping port 80 of the
    // invalid host to the loopback server's port.
    options.connect_to = { "service.zelvo-test.invalid:80:127.0.0.1:" + std::to_string(m_server.port()) };
    auto response = make_client(std::move(options)).send(request_to("http://service.zelvo-test.invalid/mapped"));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->body, "mapped");
    auto seen = m_server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The Host header still names the URL's host, showing that only the connection was redirected.
    EXPECT_EQ(seen[0].header("Host"), "service.zelvo-test.invalid");
}

// No fixture is needed: these options fail in create, before any request or server is involved.
TEST(HttpClientOptionsCheck, RefusesSettingsCurlWouldMisread)
{
    struct Case {
        const char* name;
        HttpClientOptions options;
    };
    HttpClientOptions short_entry;
    short_entry.connect_to = { "host:443:127.0.0.1" };
    HttpClientOptions broken_entry;
    broken_entry.connect_to = { "host:443:127.0.0.1:1\nx" };
    HttpClientOptions nul_in_ca;
    // The explicit length 13 keeps the NUL and the trailing x: 11 characters of path, the NUL,
    // then x.
    nul_in_ca.ca_file = std::string("/tmp/ca.pem\0x", 13);
    const Case cases[] = {
        { "connect-to with three parts", short_entry },
        { "connect-to with a line break", broken_entry },
        { "CA file with a NUL", nul_in_ca },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(HttpClient::create(c.options).has_value());
    }
}

TEST_F(HttpClientTest, RefusedRequestsAndTransportFailures)
{
    auto client = make_client();
    struct Case {
        const char* name;
        HttpRequest request;
        ErrorKind kind;
    };
    // The server is destroyed at the end of the block, leaving a URL whose port the test expects
    // nothing to be listening on.
    std::string closed_port_url;
    {
        HttpServer gone;
        closed_port_url = gone.url("/");
    }
    auto with_header = [&](std::string name, std::string value) {
        auto request = request_to(m_server.url("/"));
        request.headers.push_back(HttpHeader { std::move(name), std::move(value) });
        return request;
    };
    // Malformed methods and headers are refused as Message errors, while the unsupported scheme
    // and the failed connection come from the transport as Http errors.
    const Case cases[] = {
        { "header value with a line break", with_header("X-Evil", "a\r\nX-Injected: 1"), ErrorKind::Message },
        { "header name with a colon", with_header("X:Y", "v"), ErrorKind::Message },
        { "method with a space", request_to(m_server.url("/"), "GET /x"), ErrorKind::Message },
        { "scheme other than http", request_to("file:///etc/passwd"), ErrorKind::Http },
        { "nothing listens", request_to(closed_port_url), ErrorKind::Http },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client.send(c.request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind(), c.kind);
        EXPECT_FALSE(response.error().text().empty());
    }
    // The closed-port request goes to a different port, so an empty record means none of the
    // malformed requests reached the server.
    EXPECT_TRUE(m_server.requests().empty()) << "a refused request must not reach the server";

    // The same line-break check applies to default headers, but there it makes create fail rather
    // than a send.
    auto bad_default = HttpClient::create(client_options({ { "X-Bad", "1\n2" } }));
    EXPECT_FALSE(bad_default.has_value());
}

// TLS peers are checked: the certificate must chain to a trusted authority and name the host of the URL. The
// HTTPS stand-in (support/luminance_service.h) has a certificate for *.app.luminance.com from a test authority.
TEST_F(HttpClientTest, HttpsPeersMustBeTrustedAndNamedByTheirCertificate)
{
    const zelvo::test::LuminanceService service;
    const std::string& mapping = service.connect_to().front(); // acme.app.luminance.com:443:127.0.0.1:PORT
    const std::string port = mapping.substr(mapping.rfind(':') + 1);
    struct Case {
        const char* name;
        std::string ca_file; // empty: the system's store
        std::string host;
        bool accepted;
    };
    const std::vector<Case> cases {
        { "trusted authority, named host", service.ca_file(), "acme.app.luminance.com", true },
        { "another name under the certificate's wildcard", service.ca_file(), "eu.app.luminance.com", true },
        { "authority not in the system's store", "", "acme.app.luminance.com", false },
        { "trusted authority, host the certificate does not name", service.ca_file(), "acme.example.test", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClientOptions options;
        options.ca_file = c.ca_file;
        options.connect_to = { c.host + ":443:127.0.0.1:" + port };
        auto response = make_client(options).send(request_to("https://" + c.host + "/__control/log"));
        if (c.accepted) {
            ASSERT_TRUE(response) << response.error().text();
            EXPECT_EQ(response->status, 200);
        } else {
            // Rejections must be transport errors of kind Http that mention the certificate, not a
            // received HTTP status.
            ASSERT_FALSE(response) << "status " << response->status;
            EXPECT_EQ(response.error().kind(), ErrorKind::Http);
            EXPECT_NE(response.error().text().find("certificate"), std::string::npos) << response.error().text();
        }
    }
}

TEST(HttpReasonPhrase, KnownAndUnknownCodes)
{
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    // A code with no known phrase gives an empty string rather than an error.
    EXPECT_EQ(reason_phrase(299), "");
}

// libcurl (and the TLS libraries under it) is loaded with the first request of the process, not with a client:
// crash reporting makes its client during start-up, before the window exists.
TEST(HttpClientLoading, LibcurlIsLoadedByTheFirstRequestNotByAClient)
{
    // The check runs in a separate process with http_proxy unset, because requests made by earlier
    // tests in this process would already have mapped libcurl.
    auto child = zelvo::test::run_in_child("LibcurlLoadedOnFirstRequest", { { "http_proxy", std::nullopt } });
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

bool libcurl_is_mapped()
{
    // Each line of /proc/self/maps is one mapping, ending in the file's path when the mapping is
    // backed by a file.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libcurl") != std::string::npos)
            return true;
    return false;
}

TEST(InChild, LibcurlLoadedOnFirstRequest)
{
    ZELVO_CHILD_ONLY();
    // Three checks in order: not mapped at start, still not mapped after creating a client, mapped
    // only once a request has been sent.
    ASSERT_FALSE(libcurl_is_mapped()) << "loaded at start";
    HttpServer server;
    server.respond("/ping", reply(200, "pong"));
    auto client = make_client();
    EXPECT_FALSE(libcurl_is_mapped()) << "loaded by making a client";
    auto response = client.send(request_to(server.url("/ping")));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body, "pong");
    EXPECT_TRUE(libcurl_is_mapped());
}

// The shared libraries mapped into this process (paths), in order.
std::set<std::string> mapped_libraries()
{
    std::set<std::string> libraries;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The path starts at the first '/' on the line; lines without a path or without ".so"
        // after it are skipped, and the set keeps each library once although it has several
        // mappings.
        const auto path = line.find('/');
        if (path != std::string::npos && line.find(".so", path) != std::string::npos)
            libraries.insert(line.substr(path));
    }
    return libraries;
}

bool maps_library(const std::set<std::string>& libraries, std::string_view name)
{
    return std::any_of(libraries.begin(), libraries.end(),
        [&](const std::string& path) { return path.find(name) != std::string::npos; });
}

std::vector<zelvo::test::EnvChange> without_proxies()
{
    return { { "http_proxy", std::nullopt }, { "https_proxy", std::nullopt }, { "HTTPS_PROXY", std::nullopt },
        { "all_proxy", std::nullopt }, { "ALL_PROXY", std::nullopt } };
}

// A release unloads libcurl with its TLS library once no transfer runs, and the next request (plain or over TLS)
// loads it again, round after round, leaving the same libraries behind each time.
TEST(HttpClientLoading, ReleasedLibcurlIsLoadedAgainByTheNextRequest)
{
    auto child = zelvo::test::run_in_child("LibcurlReleasedAndLoadedAgain", without_proxies());
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST(InChild, LibcurlReleasedAndLoadedAgain)
{
    ZELVO_CHILD_ONLY();
    const auto at_start = mapped_libraries();
    // Releasing before any request has loaded libcurl reports false.
    EXPECT_FALSE(release_http_library_when_idle()) << "nothing was loaded";
    HttpServer server;
    server.respond("/ping", reply(200, "pong"));
    const zelvo::test::LuminanceService service;
    HttpClientOptions tls_options;
    tls_options.ca_file = service.ca_file();
    tls_options.connect_to = service.connect_to();
    struct Case {
        const char* name;
        // The clients are kept across releases, so each round also shows that a client made before
        // a release still works after it.
        HttpClient client;
        std::string url;
        std::string body;
    };
    const std::vector<Case> cases {
        { "http", make_client(), server.url("/ping"), "pong" },
        { "https", make_client(tls_options), "https://acme.app.luminance.com/__control/log", "" },
    };
    std::optional<std::set<std::string>> after_first_release;
    for (int round = 0; round < 10; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            auto response = c.client.send(request_to(c.url));
            ASSERT_TRUE(response) << response.error().text();
            EXPECT_EQ(response->status, 200);
            if (!c.body.empty()) {
                EXPECT_EQ(response->body, c.body);
            }
            ASSERT_TRUE(maps_library(mapped_libraries(), "/libcurl"));
            // With the response already returned no transfer is running, so the release unloads at
            // once and reports true.
            ASSERT_TRUE(release_http_library_when_idle());
            const auto released = mapped_libraries();
            EXPECT_FALSE(maps_library(released, "/libcurl"));
            // GnuTLS is expected gone only when it was not already mapped at start, since
            // something other than curl may have loaded it.
            if (!maps_library(at_start, "/libgnutls")) {
                EXPECT_FALSE(maps_library(released, "/libgnutls"));
            }
            // Ten rounds of two cases give twenty releases; each must leave exactly the libraries
            // that the first one left.
            if (!after_first_release) {
                after_first_release = released;
            } else {
                EXPECT_EQ(released, *after_first_release) << "each load leaves the same libraries behind";
            }
        }
    }
}

// A release asked for while transfers run waits for them: it unloads once the last of them has ended, unless a
// transfer started after the release was asked for (the library is in use again).
TEST(HttpClientLoading, ReleaseWaitsForRunningTransfers)
{
    auto child = zelvo::test::run_in_child("ReleaseDuringTransfers", without_proxies());
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST(InChild, ReleaseDuringTransfers)
{
    ZELVO_CHILD_ONLY();
    HttpServer server;
    server.respond("/ping", reply(200, "pong"));
    const auto client = make_client();

    struct Case {
        const char* name;
        bool another_transfer_meanwhile;
        bool unloaded_after; // once the held transfer has ended
    };
    for (const Case& c : { Case { "the held transfer alone", false, true },
             Case { "another transfer started after the release was asked for", true, false } }) {
        SCOPED_TRACE(c.name);
        // The stream is held after its first chunk until the test lets it go on.
        std::promise<void> go_on;
        ScriptedResponse held;
        held.chunks = { "first", "second" };
        // The future is shared so that the copyable hook can wait on go_on every time the server
        // calls it.
        held.before_chunk = [going_on = go_on.get_future().share()](std::size_t) { going_on.wait_for(60s); };
        server.respond("/held", held);
        std::promise<bool> asked;
        auto released_at_once = asked.get_future();
        HttpRequest request = request_to(server.url("/held"));
        std::string received;
        request.on_body_chunk = [&](std::string_view chunk) {
            // The release is asked for only on the first call, while the held transfer is still
            // running.
            if (received.empty())
                asked.set_value(release_http_library_when_idle());
            received.append(chunk);
            return true;
        };
        auto sent = std::async(std::launch::async, [&] { return client.send(request); });
        ASSERT_EQ(released_at_once.wait_for(60s), std::future_status::ready);
        // A release asked for during a transfer reports false and leaves libcurl mapped for now.
        EXPECT_FALSE(released_at_once.get()) << "released under a running transfer";
        EXPECT_TRUE(libcurl_is_mapped());
        // A second transfer started after the release was asked for cancels the pending unload, so
        // libcurl must remain mapped after both have ended.
        if (c.another_transfer_meanwhile) {
            auto other = client.send(request_to(server.url("/ping")));
            ASSERT_TRUE(other) << other.error().text();
            EXPECT_EQ(other->body, "pong");
            EXPECT_TRUE(libcurl_is_mapped()) << "unloaded while the held transfer runs";
        }
        go_on.set_value();
        auto response = sent.get();
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(received, "firstsecond");
        // The pending release unloads when the held transfer ends only if no other transfer began
        // in between.
        EXPECT_EQ(libcurl_is_mapped(), !c.unloaded_after);
        // An explicit release with no transfer running unmaps libcurl in both cases, leaving the
        // next case a clean start.
        release_http_library_when_idle();
        EXPECT_FALSE(libcurl_is_mapped());
    }
}

// Releases from one thread while others send requests, in pauses and in the middle of transfers: every request is
// answered whole and nothing of curl is unloaded under a transfer.
TEST_F(HttpClientTest, ReleasesBesideRequestsFromOtherThreads)
{
    m_server.respond("/ping", reply(200, std::string(64 * 1024, 'p')));
    const auto client = make_client();
    constexpr int kSenders = 4;
    constexpr int kRequestsEach = 40;
    std::atomic<int> senders_left { kSenders };
    std::vector<std::string> failures(kSenders);
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&, sender] {
            // A sender stops after its first failure, keeping that failure's text as the message
            // to report.
            for (int i = 0; i < kRequestsEach && failures[sender].empty(); ++i) {
                auto response = client.send(request_to(m_server.url("/ping")));
                if (!response)
                    failures[sender] = response.error().text();
                else if (response->status != 200 || response->body.size() != 64 * 1024)
                    failures[sender] = "status " + std::to_string(response->status) + ", "
                        + std::to_string(response->body.size()) + " bytes";
                // Pauses of different lengths leave moments in which no transfer runs.
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (sender + i % 3)));
            }
            --senders_left;
        });
    }
    // Releases every 100 microseconds until all senders are done, so some land between transfers
    // and others during them.
    while (senders_left > 0) {
        release_http_library_when_idle();
        std::this_thread::sleep_for(100us);
    }
    for (auto& sender : senders)
        sender.join();
    // An empty string means every request of that sender came back with status 200 and all 64 KiB
    // of body.
    for (int sender = 0; sender < kSenders; ++sender)
        EXPECT_EQ(failures[sender], "") << "sender " << sender;
}

} // namespace
} // namespace zelvo::core
