/*
 * Runs the streamable HTTP transport against a Node fixture server, and against the reference
 * server, and checks what reaches the wire through the fixture's request log. Each McpHttp test
 * starts a NodePeer in a temporary directory with proxy variables cleared. It opens a Session
 * through start_http_transport and the shared call helper, then waits on the peer's log for the
 * requests it expects: session id and version on every request after the handshake, caller headers
 * and authorization, resumption with the last event id, closed answer streams, and a DELETE on
 * close. The last test checks that bad URLs and headers are refused at start, with no server at
 * all.
 */
#include "core/http.h"
#include "mcp/http_transport.h"
#include "mcp/session.h"
#include "mcp/session_test_support.h"

#include "support/node_peer.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::mcp {
namespace {

using namespace std::chrono_literals;
using core::Json;
using test_support::call;
using test_support::kCallDeadline;
using test_support::kEverythingServer;
using test_support::kStartDeadline;

// The fixture script's location comes from the build's ZV_TESTS_DIR definition.
const std::string kHttpFixture = std::string(ZV_TESTS_DIR) + "/peers/mcp_http_server.mjs";

// Each transport gets its own client; a failure to create one is recorded with EXPECT because
// ASSERT cannot be used in a function that returns a value.
core::HttpClient client()
{
    auto made = core::HttpClient::create();
    EXPECT_TRUE(made);
    return std::move(*made);
}

// Transport start can fail at once for bad input (the McpHttpStart cases rely on that), and that
// error is passed on unchanged; otherwise the handshake is awaited synchronously for up to
// kStartDeadline.
Result<std::unique_ptr<Session>> open_http(HttpServerSpec spec)
{
    auto transport = start_http_transport(client(), std::move(spec));
    if (!transport)
        return fail(std::move(transport.error()));
    return core::block_on(Session::start(std::move(*transport), {}, kStartDeadline));
}

// Records a failed open as a test failure with its text and returns null, so callers only need
// ASSERT_TRUE on the pointer.
std::unique_ptr<Session> open_http_ok(const std::string& url)
{
    HttpServerSpec spec;
    spec.url = url;
    auto session = open_http(std::move(spec));
    EXPECT_TRUE(session) << session.error().text();
    return session ? std::move(*session) : nullptr;
}

// Tool answers carry their text in the first content block; every echo check here reads it.
std::string first_text(const Json& result)
{
    return result.at("content").at(0).at("text").get<std::string>();
}

// True when some log entry has every key of `wanted` with an equal value; keys of the entry not
// named in `wanted` are ignored, so { method: GET } matches an entry that also has a session and
// version.
bool has_entry(const Json& log, const Json& wanted)
{
    return std::any_of(log.begin(), log.end(), [&](const Json& entry) {
        return std::all_of(wanted.items().begin(), wanted.items().end(),
            [&](const auto& item) { return entry.contains(item.key()) && entry[item.key()] == item.value(); });
    });
}

class McpHttp : public ::testing::Test {
protected:
    // Our HTTP fixture, started with `flags`.
    std::unique_ptr<test::NodePeer> fixture(std::vector<std::string> flags)
    {
        return std::make_unique<test::NodePeer>(kHttpFixture, std::move(flags), m_dir);
    }

    // Cleared for the test's lifetime so requests to the local fixture are not routed through a
    // proxy taken from the environment.
    test::ScopedEnv m_no_http_proxy { "http_proxy", nullptr };
    test::ScopedEnv m_no_all_proxy { "all_proxy", nullptr };
    // Working directory handed to every peer the test starts.
    test::TempDir m_dir;
};

TEST_F(McpHttp, StatefulSessionCarriesItsIdAndVersionAndIsDeletedOnClose)
{
    auto peer = fixture({});
    auto session = open_http_ok(peer->url());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->server().protocol_version, "2025-11-25");
    auto tools = core::block_on(session->list_tools());
    ASSERT_TRUE(tools) << tools.error().text();
    EXPECT_EQ(tools->size(), 3u);
    auto echoed = call(*session, "echo", Json { { "message", "over http" } });
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(first_text(*echoed), "Echo: over http");

    // Waits until the log holds a GET, which comes after the handshake, so by then the initialize
    // and initialized requests are logged too.
    auto seen = peer->log_when([](const Json& log) { return has_entry(log, { { "method", "GET" } }); });
    ASSERT_FALSE(seen.empty());
    // The handshake goes without a session id or version; everything after it carries both.
    EXPECT_EQ(seen[0]["rpc"], "initialize");
    EXPECT_TRUE(seen[0]["session"].is_null());
    EXPECT_TRUE(seen[0]["version"].is_null());
    // The first request after initialize must already carry the session id the server assigned;
    // every later entry is compared with it.
    const auto session_id = seen[1]["session"];
    ASSERT_TRUE(session_id.is_string()) << seen.dump();
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["session"], session_id) << seen[i].dump();
        EXPECT_EQ(seen[i]["version"], "2025-11-25") << seen[i].dump();
    }
    EXPECT_TRUE(has_entry(seen, { { "rpc", "notifications/initialized" } }));

    // Closing must send a DELETE naming the same session; the wait below is the check, bounded by
    // the test's timeout.
    session->close();
    peer->log_when([&](const Json& log) {
        return has_entry(log, { { "method", "DELETE" }, { "session", session_id } });
    });
}

TEST_F(McpHttp, CallersHeadersAndAuthorizationGoWithEveryRequest)
{
    auto peer = fixture({});
    HttpServerSpec spec;
    spec.url = peer->url();
    // The protocol's own Accept and the provider's Authorization replace the caller's entries of those names.
    spec.headers = { { "X-Zelvo-Test", "one" }, { "Accept", "text/plain" }, { "Authorization", "Basic stale" } };
    // The provider is a coroutine returning the whole header value; it is what every request must
    // carry, including the DELETE.
    spec.authorization = []() -> core::Task<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>("Bearer fresh");
    };
    auto session = open_http(std::move(spec));
    ASSERT_TRUE(session) << session.error().text();
    auto echoed = call(**session, "echo", Json { { "message", "x" } });
    ASSERT_TRUE(echoed) << echoed.error().text();
    (*session)->close();
    // Waiting for the DELETE means every request of the session, close included, is in the log
    // that is checked.
    auto seen = peer->log_when([](const Json& log) { return has_entry(log, { { "method", "DELETE" } }); });
    for (const auto& entry : seen) {
        EXPECT_EQ(entry["custom"], "one") << entry.dump();
        EXPECT_EQ(entry["authorization"], "Bearer fresh") << entry.dump();
        // The DELETE is left out of the Accept check, so only the protocol requests must have had
        // the caller's Accept replaced.
        if (entry["method"] != "DELETE") {
            EXPECT_NE(entry["accept"], "text/plain") << entry.dump();
        }
    }
}

TEST_F(McpHttp, ARefusedAuthorizationIsReportedWithItsChallenge)
{
    // The fixture accepts only the token "right", while the provider below sends "wrong", so the
    // handshake is refused with 401.
    auto peer = fixture({ "--require-token", "right" });
    struct Seen {
        std::mutex mutex;
        long status {};
        std::string challenge;
    };
    // Shared and guarded by a mutex because the callback keeps its own copy of the pointer and may
    // write from the transport's thread while the test reads afterwards.
    auto seen = std::make_shared<Seen>();
    HttpServerSpec spec;
    spec.url = peer->url();
    spec.authorization = []() -> core::Task<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>("Bearer wrong");
    };
    spec.on_refused = [seen](long status, std::string challenge) {
        std::lock_guard lock(seen->mutex);
        seen->status = status;
        seen->challenge = std::move(challenge);
    };
    auto session = open_http(std::move(spec));
    ASSERT_FALSE(session);
    // The failure text carries the HTTP status, and the callback gets the same status with the
    // server's challenge header.
    EXPECT_NE(session.error().text().find("HTTP 401"), std::string::npos) << session.error().text();
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->status, 401);
    EXPECT_NE(seen->challenge.find("Bearer"), std::string::npos);
}

TEST_F(McpHttp, JsonAnswersStatelessServersAndARefusedGetStream)
{
    struct Case {
        const char* name;
        std::vector<std::string> flags;
    };
    // Each case runs the same steps against a differently started fixture; the second call shows
    // the session still works after an answer has come back in that mode.
    for (const Case& c : {
             Case { .name = "JSON answers", .flags = { "--json" } },
             Case { .name = "stateless", .flags = { "--stateless" } },
             Case { .name = "stateless with JSON answers", .flags = { "--stateless", "--json" } },
             Case { .name = "GET stream refused", .flags = { "--no-get" } },
         }) {
        SCOPED_TRACE(c.name);
        auto peer = fixture(c.flags);
        auto session = open_http_ok(peer->url());
        ASSERT_TRUE(session);
        auto tools = core::block_on(session->list_tools());
        ASSERT_TRUE(tools) << tools.error().text();
        auto echoed = call(*session, "echo", Json { { "message", c.name } });
        ASSERT_TRUE(echoed) << echoed.error().text();
        EXPECT_EQ(first_text(*echoed), std::string("Echo: ") + c.name);
        auto again = call(*session, "echo", Json { { "message", "again" } });
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_TRUE(session->is_open());
    }
}

TEST_F(McpHttp, ABrokenAnswerStreamIsResumedWithTheLastEventId)
{
    // The fixture's "interrupted" tool breaks its answer stream before answering; the answer can
    // only arrive if the client reconnects with a GET carrying the last event id it saw, which is
    // what the log check looks for.
    auto peer = fixture({});
    auto session = open_http_ok(peer->url());
    ASSERT_TRUE(session);
    auto answered = call(*session, "interrupted", Json::object());
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ(first_text(*answered), "finished after the break");
    auto seen = peer->log();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Json& entry) {
        return entry.value("method", "") == "GET" && entry["lastEventId"].is_string();
    })) << seen.dump();
}

TEST_F(McpHttp, AServerThatForgotTheSessionEndsIt)
{
    auto peer = fixture({});
    // The port is read before stopping so the replacement fixture can listen on the same address
    // the session uses.
    const auto port = std::to_string(peer->port());
    auto session = open_http_ok(peer->url());
    ASSERT_TRUE(session);
    peer->stop();
    // The new process has never seen the session id, so the next call must fail and close the
    // session rather than start over silently.
    auto restarted = fixture({ "--port", port });
    auto echoed = call(*session, "echo", Json { { "message", "anyone?" } });
    ASSERT_FALSE(echoed);
    EXPECT_NE(echoed.error().text().find("no longer knows the session"), std::string::npos) << echoed.error().text();
    EXPECT_FALSE(session->is_open());
}

TEST_F(McpHttp, AnAbandonedCallStopsItsAnswerStream)
{
    struct Case {
        const char* name;
        bool outer_timeout; // the caller drops the call (with_timeout) instead of the call's own deadline
    };
    auto peer = fixture({});
    auto session = open_http_ok(peer->url());
    ASSERT_TRUE(session);
    for (const Case& c : { Case { .name = "the call's deadline", .outer_timeout = false },
             Case { .name = "the caller stops waiting", .outer_timeout = true } }) {
        SCOPED_TRACE(c.name);
        // Only log entries after this point are searched, so the second case cannot pass on the
        // first case's closed stream.
        const auto before = peer->log().size();
        Result<Json> result;
        if (c.outer_timeout) {
            result = core::block_on(
                core::with_timeout(session->call_tool("slow", Json { { "ms", 600000 } }, kCallDeadline), 300ms));
        } else {
            result = call(*session, "slow", Json { { "ms", 600000 } }, 300ms);
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::Timeout);
        // The server sees the answer's stream closed by the client.
        peer->log_when([&](const Json& log) {
            return log.size() > before
                && std::any_of(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(),
                    [](const Json& entry) { return entry.contains("closed"); });
        });
    }
    // After both abandoned calls the session must still answer.
    auto echoed = call(*session, "echo", Json { { "message", "still here" } });
    ASSERT_TRUE(echoed) << echoed.error().text();
}

TEST_F(McpHttp, EverythingServerOverHttp)
{
    // The reference server runs in streamable HTTP mode on a port chosen by the peer.
    auto peer = test::NodePeer::on_port(kEverythingServer, { "streamableHttp" }, m_dir);
    auto session = open_http_ok(peer->url());
    ASSERT_TRUE(session);
    auto tools = core::block_on(session->list_tools());
    ASSERT_TRUE(tools) << tools.error().text();
    EXPECT_GT(tools->size(), 5u);

    auto echoed = call(*session, "echo", Json { { "message", "hello there" } });
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(first_text(*echoed), "Echo: hello there");

    auto image = call(*session, "get-tiny-image", Json::object());
    ASSERT_TRUE(image) << image.error().text();
    bool has_png = false;
    for (const auto& block : image->at("content"))
        has_png = has_png || (block.value("type", "") == "image" && block.value("mimeType", "") == "image/png");
    EXPECT_TRUE(has_png) << image->dump();

    auto weather = call(*session, "get-structured-content", Json { { "location", "Chicago" } });
    ASSERT_TRUE(weather) << weather.error().text();
    EXPECT_TRUE(weather->at("structuredContent").contains("temperature")) << weather->dump();

    // The long operation outlasts the 200 ms deadline; the echo after it shows a timeout leaves
    // the session open.
    auto long_call
        = call(*session, "trigger-long-running-operation", Json { { "duration", 30 }, { "steps", 3 } }, 200ms);
    ASSERT_FALSE(long_call);
    EXPECT_EQ(long_call.error().kind(), ErrorKind::Timeout);
    auto still = call(*session, "echo", Json { { "message", "still here" } });
    ASSERT_TRUE(still) << still.error().text();
}

// Every case is refused by start_http_transport itself, so no server is started. The cases are a
// non-HTTP scheme, a missing scheme, CR LF inside the URL, a space in a header name and CR LF
// inside a header value.
TEST(McpHttpStart, BadUrlsAndHeadersAreRefusedBeforeSending)
{
    struct Case {
        const char* name;
        std::string url;
        std::vector<core::HttpHeader> headers;
    };
    for (const Case& c : {
             Case { .name = "file URL", .url = "file:///etc/passwd", .headers = {} },
             Case { .name = "no scheme", .url = "127.0.0.1:80/mcp", .headers = {} },
             Case { .name = "line break in the URL", .url = "http://127.0.0.1/\r\nX: y", .headers = {} },
             Case { .name = "header name", .url = "http://127.0.0.1/mcp", .headers = { { "Bad Name", "v" } } },
             Case {
                 .name = "header value", .url = "http://127.0.0.1/mcp", .headers = { { "X-Key", "a\r\nX-Other: b" } } },
         }) {
        SCOPED_TRACE(c.name);
        HttpServerSpec spec;
        spec.url = c.url;
        spec.headers = c.headers;
        EXPECT_FALSE(start_http_transport(client(), std::move(spec)));
    }
}

} // namespace
} // namespace zelvo::mcp
