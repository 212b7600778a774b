/*
 * Tests EnvelopeTransport against a local scripted HTTP server. Envelopes leave in the order they
 * were queued, each sent as a POST to the DSN's envelope path with the authentication header. A
 * bounded queue refuses extra envelopes, and after stop_sending it refuses everything.
 */
#include "crash/transport.h"

#include "core/build_info.h"

#include "support/http_server.h"

#include <gtest/gtest.h>

namespace zelvo::crash {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::ScriptedResponse;

// Loopback_dsn_of's DSN, prefix "/api/core/v4/reports/sentry" and project 101, maps to this
// envelope path.
constexpr const char* kTransportEnvelopePath = "/api/core/v4/reports/sentry/api/101/envelope/";

// The server picks its port, so each test builds the DSN from it. EXPECT rather than ASSERT is
// used because ASSERT cannot be used in a function returning a value.
Dsn loopback_dsn_of(const HttpServer& server)
{
    auto dsn
        = Dsn::parse("http://abc123@127.0.0.1:" + std::to_string(server.port()) + "/api/core/v4/reports/sentry/101");
    EXPECT_TRUE(dsn.has_value());
    return *dsn;
}

core::HttpClient envelope_client()
{
    core::HttpClientOptions options;
    // Content-Type comes from the HTTP client's default headers rather than the transport, and the
    // test checks that it reaches the server.
    options.default_headers.push_back(core::HttpHeader { "Content-Type", "application/x-sentry-envelope" });
    return core::HttpClient::create(options).value();
}

TEST(EnvelopeTransport, SendsInOrderWithTheAuthenticationHeader)
{
    HttpServer server;
    ScriptedResponse refused;
    refused.status = 429; // a refusal changes nothing: the next envelope still goes
    server.respond(kTransportEnvelopePath, refused);
    auto transport = EnvelopeTransport::start(loopback_dsn_of(server), envelope_client());
    ASSERT_TRUE(transport.has_value()) << transport.error().text();
    for (const char* body : { "first", "second", "third" })
        EXPECT_TRUE((*transport)->enqueue(body));
    EXPECT_TRUE((*transport)->flush(60s));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const char* expected[] = { "first", "second", "third" };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, kTransportEnvelopePath);
        EXPECT_EQ(requests[i].body, expected[i]);
        EXPECT_EQ(requests[i].header("Content-Type"), "application/x-sentry-envelope");
        EXPECT_EQ(requests[i].header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_key=abc123, sentry_client=zelvo-native/" + std::string(build::kVersion));
    }
}

TEST(EnvelopeTransport, FullQueueDropsAndStoppedTransportTakesNothing)
{
    // Declared before the server, so the server goes first and its closing connection releases the worker.
    std::unique_ptr<EnvelopeTransport> transport;
    HttpServer server;
    ScriptedResponse hang;
    hang.never_answer = true;
    server.respond(kTransportEnvelopePath, hang);
    // The third argument caps the queue at two envelopes.
    transport = EnvelopeTransport::start(loopback_dsn_of(server), envelope_client(), 2).value();

    ASSERT_TRUE(transport->enqueue("in flight"));
    // Waiting until the first envelope has reached the server means it has left the queue. Both
    // slots are then free, and the next three results are fixed rather than racing the worker.
    ASSERT_TRUE(server.wait_for_requests(1)); // the worker now waits for an answer that never comes
    EXPECT_TRUE(transport->enqueue("queued 1"));
    EXPECT_TRUE(transport->enqueue("queued 2"));
    // The envelope in flight does not count against the cap, so the third waiting envelope is
    // refused.
    EXPECT_FALSE(transport->enqueue("one too many"));
    EXPECT_FALSE(transport->flush(1ms)) << "envelopes are still waiting";

    transport->stop_sending();
    EXPECT_FALSE(transport->enqueue("after the stop"));
    // At this point only the envelope in flight has reached the server. The two queued ones have
    // not gone out.
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
} // namespace zelvo::crash
