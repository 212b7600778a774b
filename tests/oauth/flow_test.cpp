/*
 * Tests the parts of the browser sign-in: the loopback callback listener reached over raw sockets,
 * the page it writes back, the deep-link callback channel, and the whole flow run against the
 * fixture server with browser openers that either fetch the pages themselves or never answer. Free
 * ports are found by binding and releasing sockets, so the listener's port choice and its handling
 * of occupied ports can be checked. Requests are written byte for byte to drive malformed input,
 * and only a GET to /callback with this flow's state ends a wait. The flow tests also check that
 * abandoning a waiting sign-in cancels it and frees its port.
 */
#include "core/http.h"
#include "core/url.h"
#include "oauth/callback.h"
#include "oauth/flow.h"

#include "support/node_peer.h"
#include "support/temp_dir.h"

#include <array>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvo::oauth {
namespace {

using namespace std::chrono_literals;

// The same fixture script the client tests use.
const std::string kFlowOauthFixture = std::string(ZV_TESTS_DIR) + "/peers/oauth_mcp_server.mjs";

// A loopback socket listening on a port the system picks; closed when dropped.
class Occupied {
public:
    Occupied()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // sin_port stays 0 from the zero initialization, so bind lets the system pick a free port.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 4);
        // getsockname overwrites address with the bound one, which holds the chosen port.
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    // Closing frees the port again, which free_ports relies on.
    ~Occupied() { ::close(m_fd); }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd { -1 };
    std::uint16_t m_port {};
};

// Three ports that were free a moment ago.
std::array<std::uint16_t, 3> free_ports()
{
    // All three sockets are open at the same time so the ports differ; they close on return, so
    // the ports are free but not reserved.
    Occupied a, b, c;
    return { a.port(), b.port(), c.port() };
}

// Sends `bytes` on a new connection to 127.0.0.1:port and returns everything the listener wrote back.
std::string exchange(std::uint16_t port, const std::string& bytes)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A refused connection returns a marker string instead of an answer, which the listener test
    // uses to show its port was closed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect failed";
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a listener that closed early from raising SIGPIPE; a failed send
        // stops sending, and the reply is still read.
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The write side is shut down first, so the listener sees the end of the request; the
    // empty-connection case sends nothing and only closes.
    std::string answer;
    char buffer[4096];
    // Reads until the listener closes or fails, so the whole answer comes back.
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::string status_line(const std::string& answer)
{
    // With no CRLF, find gives npos and substr returns the whole answer, so an empty answer gives
    // "".
    return answer.substr(0, answer.find("\r\n"));
}

TEST(OauthCallbackListener, OnlyThisFlowsCallbackEndsTheWait)
{
    const auto ports = free_ports();
    // Ports are tried in the given order and the first free one is taken, so ports[0] is expected.
    auto listener = CallbackListener::bind(ports);
    ASSERT_TRUE(listener) << listener.error().text();
    const auto port = listener->port();
    EXPECT_EQ(port, ports[0]);
    // The wait runs on another thread so requests can be sent while it blocks; the long deadline
    // keeps it from ending by itself.
    auto waited = std::async(std::launch::async, [&] { return core::block_on(listener->wait("S1", 120s)); });

    struct Case {
        const char* name;
        std::string request;
        const char* status; // the status line written back; "" for none
    };
    // Each refused request gets a 400 and leaves the wait running; only the empty connection gets
    // no reply, and the padded request line of over 9000 bytes goes past the listener's cap.
    const Case cases[] = {
        { .name = "another path",
            .request = "GET /other?state=S1&code=c HTTP/1.1\r\nHost: x\r\n\r\n",
            .status = "HTTP/1.1 400 Bad Request" },
        { .name = "no state",
            .request = "GET /callback?code=c HTTP/1.1\r\nHost: x\r\n\r\n",
            .status = "HTTP/1.1 400 Bad Request" },
        { .name = "foreign state",
            .request = "GET /callback?state=S2&code=c HTTP/1.1\r\nHost: x\r\n\r\n",
            .status = "HTTP/1.1 400 Bad Request" },
        { .name = "an error without this state",
            .request = "GET /callback?error=access_denied HTTP/1.1\r\nHost: x\r\n\r\n",
            .status = "HTTP/1.1 400 Bad Request" },
        { .name = "POST",
            .request = "POST /callback?state=S1&code=c HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
            .status = "HTTP/1.1 400 Bad Request" },
        { .name = "request line over the cap",
            .request = "GET /callback?state=S1&code=c&pad=" + std::string(9000, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n",
            .status = "HTTP/1.1 400 Bad Request" },
        { .name = "not HTTP", .request = "hello\r\n\r\n", .status = "HTTP/1.1 400 Bad Request" },
        { .name = "empty connection", .request = "", .status = "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_line(exchange(port, c.request)), c.status);
    }
    // wait_for(0s) checks, without waiting, that no refused request ended the wait.
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "a refused request ended the wait";

    // "+" decodes to a space and the %-escapes in iss decode to "://".
    auto answer
        = exchange(port, "GET /callback?state=S1&code=the+code&iss=https%3A%2F%2Fa HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("You're all set"), std::string::npos);
    auto callback = waited.get();
    ASSERT_TRUE(callback) << callback.error().text();
    EXPECT_EQ(callback->code, "the code");
    EXPECT_EQ(callback->state, "S1");
    EXPECT_EQ(callback->iss, "https://a");
    // The port is closed once the wait is over.
    EXPECT_EQ(exchange(port, "GET /callback HTTP/1.1\r\n\r\n"), "connect failed");
}

TEST(OauthCallbackListener, AnErrorOfThisFlowEndsItWithTheEscapedDescription)
{
    // An error callback carrying this flow's state ends the wait with the error code as the
    // failure text, while the page shows the description HTML-escaped.
    auto listener = CallbackListener::bind(free_ports());
    ASSERT_TRUE(listener) << listener.error().text();
    auto waited = std::async(std::launch::async, [&] { return core::block_on(listener->wait("S1", 120s)); });
    auto answer = exchange(listener->port(),
        "GET /callback?state=S1&error=access_denied&error_description=%3Cb%3Eno%3C%2Fb%3E HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("<p class=\"detail\">&lt;b&gt;no&lt;/b&gt;</p>"), std::string::npos) << answer;
    auto callback = waited.get();
    ASSERT_FALSE(callback);
    EXPECT_EQ(callback.error().text(), "access_denied");
}

TEST(OauthCallbackListener, PortsInUseAreSkippedAndTheDeadlineCancels)
{
    Occupied first;
    const auto rest = free_ports();
    const std::array<std::uint16_t, 3> ports { first.port(), rest[0], rest[1] };
    auto listener = CallbackListener::bind(ports);
    ASSERT_TRUE(listener) << listener.error().text();
    // The occupied first port is skipped and the next one is taken.
    EXPECT_EQ(listener->port(), rest[0]);
    EXPECT_EQ(loopback_redirect_uri(listener->port()), "http://127.0.0.1:" + std::to_string(rest[0]) + "/callback");

    // With no request arriving, the 200 ms deadline ends the wait as a cancellation.
    auto waited = core::block_on(listener->wait("S1", 200ms));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(waited.error().text(), "authentication cancelled");

    // All three listed ports are held while bind runs, so it fails, and the error lists them in
    // the given order.
    Occupied a, b, c;
    const std::array<std::uint16_t, 3> taken { a.port(), b.port(), c.port() };
    auto none = CallbackListener::bind(taken);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
        "OAuth callback ports [" + std::to_string(a.port()) + ", " + std::to_string(b.port()) + ", "
            + std::to_string(c.port()) + "] are all occupied");
}

TEST(OauthCallbackPage, SuccessAndFailurePages)
{
    // The success page has no detail paragraph and no template placeholder left.
    const auto success = render_callback_page(true);
    EXPECT_NE(success.find("<title>Connected — Zelvo</title>\r\n"), std::string::npos);
    EXPECT_NE(success.find("<div class=\"status success\">"), std::string::npos);
    EXPECT_NE(success.find("M20 6 9 17l-5-5"), std::string::npos);
    EXPECT_EQ(success.find("{{"), std::string::npos);
    EXPECT_EQ(success.find("class=\"detail\""), std::string::npos);
    // The failure detail is escaped and a placeholder inside it is not filled in, so "{{HEADING}}"
    // survives as text.
    const auto failure = render_callback_page(false, R"(say "{{HEADING}}" & 'go')");
    EXPECT_NE(failure.find("Something went wrong"), std::string::npos);
    EXPECT_NE(failure.find(R"(<p class="detail">say &quot;{{HEADING}}&quot; &amp; 'go'</p>)"), std::string::npos);
    // A repeated key keeps its last value, "+" and %-escapes are decoded, and keys other than
    // code, state and iss are dropped.
    EXPECT_EQ(parse_callback_query("code=a&code=b&state=s+t&x=1&iss=%2F"),
        (std::map<std::string, std::string> { { "code", "b" }, { "state", "s t" }, { "iss", "/" } }));
}

TEST(OauthDeepLink, KeepsOnlyTheUrlWithItsState)
{
    // Subscribing before publishing lets the receiver see all three URLs; only the one with state
    // "mine" is taken.
    auto receiver = oauth_callback_channel().subscribe();
    auto publish = [](std::string_view text) { oauth_callback_channel().publish(*core::parse_absolute_url(text)); };
    publish("korvan-zelvo://oauth/callback?state=other&code=x");
    publish("korvan-zelvo://oauth/callback?code=y");
    publish("korvan-zelvo://oauth/callback?state=mine&code=z&iss=https%3A%2F%2Fi");
    auto callback = core::block_on(wait_for_deep_link_callback(std::move(receiver), "mine", 60s));
    ASSERT_TRUE(callback) << callback.error().text();
    EXPECT_EQ(callback->code, "z");
    EXPECT_EQ(callback->iss, "https://i");

    // A fresh subscription does not get the earlier URLs, so it waits until the 100 ms deadline
    // cancels it.
    auto idle = core::block_on(wait_for_deep_link_callback(oauth_callback_channel().subscribe(), "mine", 100ms));
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().kind(), ErrorKind::Cancelled);
    // An empty state counts as absent.
    EXPECT_EQ(authorization_url_state("https://a/authorize?x=1&state=abc").value_or(""), "abc");
    EXPECT_FALSE(authorization_url_state("https://a/authorize?state="));
}

// Plays the user's browser without a browser: fetches the authorization page (the fixture signs in at once and
// redirects) and follows the redirect into the loopback listener, on a thread of its own.
class HeadlessBrowser final : public BrowserOpener {
public:
    // Threads are joined so that no callback request is still running once the browser is
    // destroyed.
    ~HeadlessBrowser() override
    {
        for (auto& thread : m_threads)
            thread.join();
    }
    Result<void> open(const std::string& url) override
    {
        // The work runs on its own thread so that open returns at once while the flow starts
        // waiting on its listener; the URL is copied into the thread.
        m_threads.emplace_back([url] {
            auto http = core::HttpClient::create();
            core::HttpRequest page;
            page.url = url;
            auto redirected = http->send(page);
            // Without a redirect there is nothing to deliver; the thread ends and the flow keeps
            // waiting.
            if (!redirected || !redirected->header("Location"))
                return;
            core::HttpRequest callback;
            // The Location is the loopback redirect URI with the code and state, so this request
            // ends the listener's wait.
            callback.url = std::string(*redirected->header("Location"));
            (void)http->send(callback);
        });
        return {};
    }

private:
    std::vector<std::thread> m_threads;
};

TEST(OauthFlow, SignsInThroughTheLoopbackListenerAndSavesTheCredentials)
{
    test::ScopedEnv no_proxy { "http_proxy", nullptr };
    test::TempDir dir;
    test::NodePeer peer(kFlowOauthFixture, {}, dir);
    // A port of 0 would mean the fixture did not start.
    ASSERT_NE(peer.port(), 0);
    const std::string url = peer.url();
    const auto ports = free_ports();

    OauthFlowRequest request;
    request.server_url = url;
    request.callback_ports.assign(ports.begin(), ports.end());
    // An extra parameter added to the authorization URL.
    request.authorize_params = { { "prompt", "consent" } };
    auto store = std::make_shared<MemoryCredentialStore>();
    auto browser = std::make_shared<HeadlessBrowser>();
    auto signed_in = core::block_on(run_oauth_flow(*core::HttpClient::create(), request, browser, store));
    ASSERT_TRUE(signed_in) << signed_in.error().text();
    auto stored = core::block_on(store->load());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->tokens.access_token, signed_in->credentials.tokens.access_token);
    EXPECT_EQ(signed_in->discovery.resource, url);
    EXPECT_EQ((*stored)->granted_scopes, (std::vector<std::string> { "mcp:tools" }));
    // The saved issuer is the endpoint URL with its last three characters removed.
    EXPECT_EQ((*stored)->issuer, url.substr(0, url.size() - 3));
}

// A browser the user never finishes signing in with: it only tells the test that the page was opened.
class UnansweredBrowser final : public BrowserOpener {
public:
    Result<void> open(const std::string&) override
    {
        m_opened.set_value();
        return {};
    }
    std::future<void> opened() { return m_opened.get_future(); }

private:
    std::promise<void> m_opened;
};

// An account change abandons a sign-in that waits for the browser: it ends at once, cancelled, and its callback
// port is free again; a sign-in begun afterwards is not touched by the earlier abandonment.
TEST(OauthFlow, AnAbandonedSignInStopsWaitingAndFreesItsPort)
{
    test::ScopedEnv no_proxy { "http_proxy", nullptr };
    test::TempDir dir;
    test::NodePeer peer(kFlowOauthFixture, {}, dir);
    ASSERT_NE(peer.port(), 0);
    const std::string url = peer.url();
    const auto ports = free_ports();

    OauthFlowRequest request;
    request.server_url = url;
    request.callback_ports.assign(ports.begin(), ports.end());
    request.authorize_params = { { "prompt", "consent" } };
    auto browser = std::make_shared<UnansweredBrowser>();
    auto opened = browser->opened();
    // The flow runs on another thread because it blocks waiting for a callback that never comes.
    auto signing_in = std::async(std::launch::async, [&] {
        return core::block_on(
            run_oauth_flow(*core::HttpClient::create(), request, browser, std::make_shared<MemoryCredentialStore>()));
    });
    // Abandoning only after the page was opened makes sure the flow is already waiting.
    ASSERT_EQ(opened.wait_for(60s), std::future_status::ready);
    abandon_pending_sign_ins();
    ASSERT_EQ(signing_in.wait_for(60s), std::future_status::ready) << "the sign-in kept waiting";
    auto signed_in = signing_in.get();
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(signed_in.error().text(), "authentication cancelled");
    const std::array<std::uint16_t, 1> first_port { ports[0] };
    // Binding the first port again shows that the abandoned flow's listener let it go.
    EXPECT_TRUE(CallbackListener::bind(first_port)) << "the callback port is still held";

    // A sign-in begun after the abandonment runs to its end.
    auto headless = std::make_shared<HeadlessBrowser>();
    // The same request on a new flow succeeds, so the abandonment does not carry over to later
    // sign-ins.
    auto again = core::block_on(
        run_oauth_flow(*core::HttpClient::create(), request, headless, std::make_shared<MemoryCredentialStore>()));
    EXPECT_TRUE(again) << again.error().text();
}

} // namespace
} // namespace zelvo::oauth
