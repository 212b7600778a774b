// The IMAP client against scripted loopback peers (200 ms deadlines where one must pass): each failure of the way in
// gets its own sentence, the key check runs before LOGIN, and the commands go on the wire exactly as the mail tools
// send them.
#include "mail/imap_session.h"
#include "support/free_port.h"
#include "support/mail/fake_peer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::mail {
namespace {

using test::FakePeer;
using test::PeerConnection;

// The greeting advertises LITERAL+, yet the scripts that receive a literal still send a "+ OK"
// continuation before they read the literal's bytes.
constexpr auto kGreeting = "* OK [CAPABILITY IMAP4rev1 LITERAL+] test bridge ready\r\n";

using test::bridge_certificate;

// Builds the client's settings for a fake peer on the given port. Patient deadlines are the
// default, so only the cases that expect a time-out have to pass short ones.
ConnectionSettings options(
    std::uint16_t port, TlsMode security, Timing timing = test::kPatientDeadlines, std::string password = "secret")
{
    return test::fake_peer_settings(port, security, timing, std::move(password));
}

// Blocks on the asynchronous connect so each test can inspect the Result directly.
Result<std::unique_ptr<ImapSession>> connect(ConnectionSettings options)
{
    return core::block_on(ImapSession::connect(std::move(options)));
}

// The tag of a command line ("A3 LOGIN …" gives "A3").
std::string tag_of(const std::string& line)
{
    // With no space in the line, find gives npos and substr returns the whole line.
    return line.substr(0, line.find(' '));
}

// Answers LOGIN with OK.
void accept_login(PeerConnection& peer)
{
    // Reads exactly one line, so it fits only a LOGIN sent without a literal. The commands test
    // answers its literal LOGIN by hand.
    const auto login = peer.read_line();
    peer.send(tag_of(login) + " OK Logged in\r\n");
}

// Each case gets a fresh FakePeer, so a script's leftover state never reaches the next case.
TEST(ImapConnect, EachStepFailsWithItsOwnSentence)
{
    // The text after "NO" in the peer's reply is quoted after "the server answered NO:", as the
    // STARTTLS-refused script shows.
    const std::string refused_by_peer = "IMAP STARTTLS connection failed: the server answered NO: not now";
    struct Case {
        const char* name;
        TlsMode security;
        FakePeer::Script script;
        std::string error; // empty: connects
        test::TestCertificate certificate = bridge_certificate();
    };
    // Greets and accepts STARTTLS but starts no handshake itself. Each caller decides whether to
    // follow with start_tls or stay silent.
    const auto starttls_ok = [](PeerConnection& peer) {
        peer.send(kGreeting);
        const auto line = peer.read_line();
        peer.send(tag_of(line) + " OK Begin TLS negotiation now\r\n");
    };
    const Case cases[] = {
        { "silent after accept, TLS from the start", TlsMode::Implicit, [](PeerConnection& peer) { peer.hold(); },
            "IMAP TLS handshake timed out" },
        { "silent after accept, STARTTLS", TlsMode::StartTls, [](PeerConnection& peer) { peer.hold(); },
            "IMAP greeting timed out" },
        { "closed before the greeting, STARTTLS", TlsMode::StartTls, [](PeerConnection& peer) { peer.close(); },
            "Bridge closed the IMAP connection before its greeting" },
        { "closed before the greeting, TLS from the start", TlsMode::Implicit,
            [](PeerConnection& peer) {
                // The handshake completes but no greeting follows. A close here gives the same
                // sentence as a close on a plain connection.
                peer.start_tls();
                peer.close();
            },
            "Bridge closed the IMAP connection before its greeting" },
        { "silent after the handshake", TlsMode::Implicit,
            [](PeerConnection& peer) {
                // With the handshake done, the silence is charged to the greeting, not to TLS.
                peer.start_tls();
                peer.hold();
            },
            "IMAP greeting timed out" },
        { "STARTTLS refused", TlsMode::StartTls,
            [](PeerConnection& peer) {
                peer.send(kGreeting);
                const auto line = peer.read_line();
                peer.send(tag_of(line) + " NO not now\r\n");
                // Holding keeps the socket open, so the error must come from the NO rather than
                // from a close.
                peer.hold();
            },
            refused_by_peer },
        { "bytes after the STARTTLS OK", TlsMode::StartTls,
            [](PeerConnection& peer) {
                peer.send(kGreeting);
                const auto line = peer.read_line();
                // The extra untagged line arrives in the same write as the OK, before any
                // handshake. The client must refuse bytes that came between accepting STARTTLS and
                // starting TLS.
                peer.send(tag_of(line) + " OK Begin TLS negotiation now\r\n* OK injected\r\n");
                peer.hold();
            },
            "IMAP STARTTLS connection failed: the server sent data after accepting STARTTLS" },
        { "no answer to STARTTLS", TlsMode::StartTls,
            [](PeerConnection& peer) {
                peer.send(kGreeting);
                // Reads the STARTTLS command but never answers it.
                peer.read_line();
                peer.hold();
            },
            "IMAP STARTTLS timed out" },
        { "no handshake after STARTTLS", TlsMode::StartTls,
            [&](PeerConnection& peer) {
                // The OK arrives but no handshake follows, so the TLS step is the one that times
                // out.
                starttls_ok(peer);
                peer.hold();
            },
            "IMAP TLS handshake timed out" },
        { "a certificate naming only a host name, after STARTTLS", TlsMode::StartTls,
            [&](PeerConnection& peer) {
                starttls_ok(peer);
                peer.start_tls();
                peer.hold();
            },
            "IMAP TLS connection failed: the certificate does not name 127.0.0.1",
            test::make_test_certificate("DNS:localhost") },
        { "a certificate naming only a host name, TLS from the start", TlsMode::Implicit,
            [](PeerConnection& peer) {
                peer.start_tls();
                peer.hold();
            },
            "IMAP TLS connection failed: the certificate does not name 127.0.0.1",
            test::make_test_certificate("DNS:localhost") },
        { "a plain-text server on a TLS port", TlsMode::Implicit,
            [](PeerConnection& peer) {
                // A plain greeting reaches the client's TLS handshake. The expected text ends in a
                // space because the TLS library's own message follows it.
                peer.send(kGreeting);
                peer.hold();
            },
            "IMAP TLS connection failed: " },
        { "no answer to LOGIN", TlsMode::Implicit,
            [](PeerConnection& peer) {
                peer.start_tls();
                peer.send(kGreeting);
                // The LOGIN line is read and left unanswered.
                peer.read_line();
                peer.hold();
            },
            "IMAP login timed out" },
        { "LOGIN rejected", TlsMode::StartTls,
            [&](PeerConnection& peer) {
                starttls_ok(peer);
                peer.start_tls();
                const auto login = peer.read_line();
                // The response code and text after NO are carried into the error verbatim.
                peer.send(tag_of(login) + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
                peer.hold();
            },
            "IMAP login connection failed: the server answered NO: [AUTHENTICATIONFAILED] Authentication failed." },
        { "an expired self-signed certificate naming 127.0.0.1 is accepted", TlsMode::Implicit,
            [](PeerConnection& peer) {
                peer.start_tls();
                peer.send(kGreeting);
                accept_login(peer);
                peer.hold();
            },
            "", test::make_test_certificate("IP:127.0.0.1", true) },
        { "a BYE greeting counts as the greeting", TlsMode::Implicit,
            [](PeerConnection& peer) {
                peer.start_tls();
                // A BYE in place of the greeting still lets the client go on to LOGIN, which the
                // script then accepts.
                peer.send("* BYE going away soon\r\n");
                accept_login(peer);
                peer.hold();
            },
            "" },
    };
    for (const auto& c : cases) {
        // FakePeer must not handshake on accept, because the plain-greeting and STARTTLS cases
        // need the connection unencrypted at first.
        const bool tls_from_start = false; // each script starts TLS itself where it should
        FakePeer peer(c.script, c.certificate, tls_from_start);
        // Only time-out cases get short deadlines. The others keep patient ones so a slow machine
        // does not turn a protocol error into a time-out.
        const bool times_out = c.error.ends_with("timed out");
        auto session
            = connect(options(peer.port(), c.security, times_out ? test::kShortDeadlines : test::kPatientDeadlines));
        if (c.error.empty()) {
            // gtest evaluates the streamed message only when the check fails, so error() is read
            // only on a failed session.
            EXPECT_TRUE(session) << c.name << ": " << session.error().text();
            continue;
        }
        ASSERT_FALSE(session) << c.name;
        // The prefix is checked first so that both branches below report a mismatch in the same
        // way.
        EXPECT_EQ(session.error().text().substr(0, c.error.size()), c.error) << c.name;
        // For example, "IMAP TLS connection failed: " ends in a space. That case checks only the
        // prefix and that more text follows.
        if (c.error.back() == ' ') { // a prefix: the TLS library's own words follow
            EXPECT_GT(session.error().text().size(), c.error.size()) << c.name;
        } else {
            EXPECT_EQ(session.error().text(), c.error) << c.name;
        }
    }
}

TEST(ImapConnect, AClosedPortIsRefusedAtOnce)
{
    // Nothing listens on the free port, so the connect is refused at once instead of waiting out a
    // deadline.
    auto session = connect(options(zelvo::test::free_port(), TlsMode::Implicit));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(),
        "IMAP connection was refused. Make sure Korvan Mail Bridge is running and the displayed port is correct.");
}

TEST(ImapConnect, ADifferentKeyFailsBeforeLogin)
{
    struct Case {
        const char* name;
        TlsMode security;
        // std::nullopt accepts whatever key the peer presents. Of the listed values, only it and
        // the certificate's own key connect.
        std::optional<std::string> expected_key;
        bool connects;
    };
    const auto& certificate = bridge_certificate();
    const Case cases[] = {
        { "the recorded key", TlsMode::Implicit, certificate.key_sha256, true },
        { "the recorded key after STARTTLS", TlsMode::StartTls, certificate.key_sha256, true },
        { "any key while recording", TlsMode::Implicit, std::nullopt, true },
        { "another key", TlsMode::Implicit, test::make_test_certificate("IP:127.0.0.1").key_sha256, false },
        { "another key after STARTTLS", TlsMode::StartTls, std::string(64, '0'), false },
        { "no key recorded", TlsMode::Implicit, std::string(), false },
    };
    for (const auto& c : cases) {
        // The script runs the full way in for either mode, so a failure can come only from the
        // client's key check.
        FakePeer peer(
            [&](PeerConnection& connection) {
                if (c.security == TlsMode::StartTls) {
                    connection.send(kGreeting);
                    const auto line = connection.read_line();
                    connection.send(tag_of(line) + " OK Begin TLS negotiation now\r\n");
                    connection.start_tls();
                } else {
                    connection.start_tls();
                    connection.send(kGreeting);
                }
                accept_login(connection);
                connection.hold();
            },
            certificate, false);
        auto request = options(peer.port(), c.security);
        // The expected key is set after options() so that the rest of the settings stay the same
        // in every case.
        request.expected_key_sha256 = c.expected_key;
        auto session = connect(std::move(request));
        if (c.connects) {
            ASSERT_TRUE(session) << c.name << ": " << session.error().text();
            // The session reports the presented key even when none was expected, which is what a
            // recording caller would store.
            EXPECT_EQ((*session)->key_sha256(), certificate.key_sha256) << c.name;
            continue;
        }
        ASSERT_FALSE(session) << c.name;
        EXPECT_EQ(session.error().text(),
            "IMAP connection failed: the mail bridge presented a different certificate; reconnect Korvan Mail in "
            "Settings")
            << c.name;
        session = fail("dropped"); // closes the connection, so the peer's script ends
        // LOGIN never reached the peer, which shows the key is checked before credentials are
        // sent.
        EXPECT_FALSE(peer.saw_command("LOGIN")) << c.name;
    }
}

// The whole conversation of a login and the reading tools' commands, as the peer receives it.
TEST(ImapSessionCommands, GoOnTheWireAsTheToolsSendThem)
{
    // The header is 12 bytes of text plus two CRLFs, so 16 bytes. The fetch answer below sizes its
    // literal from header.size().
    const std::string header = "Subject: one\r\n\r\n";
    FakePeer peer(
        [&](PeerConnection& connection) {
            connection.start_tls();
            connection.send(kGreeting);
            // LOGIN with a password outside ASCII: the literal waits for the continuation request.
            auto login = connection.read_line();
            // The continuation request lets the client send the password literal announced as
            // {10}.
            connection.send("+ OK\r\n");
            // This reads the literal's bytes, which the peer logs as their own line.
            connection.read_line();
            connection.send(tag_of(login) + " OK Logged in\r\n");
            auto noop = connection.read_line();
            // The untagged EXISTS before the tagged OK must not make NOOP fail.
            connection.send("* 3 EXISTS\r\n" + tag_of(noop) + " OK NOOP completed\r\n");
            auto list = connection.read_line();
            // The first entry is \Noselect. The test checks that its attributes come through in
            // order.
            connection.send("* LIST (\\Noselect \\HasChildren) \".\" Parent\r\n"
                            "* LIST (\\HasNoChildren) \".\" Parent.Child\r\n"
                            "* LIST (\\HasNoChildren) \".\" INBOX\r\n"
                + tag_of(list) + " OK List completed\r\n");
            auto select = connection.read_line();
            // The mailbox name outside ASCII goes as a {9} literal and needs its own continuation
            // request.
            connection.send("+ OK\r\n");
            connection.read_line();
            connection.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 1] UIDs valid\r\n" + tag_of(select)
                + " OK [READ-WRITE] Select completed\r\n");
            auto search = connection.read_line();
            connection.send("+ OK\r\n");
            connection.read_line();
            // Two untagged SEARCH lines answer one command. The client joins them in arrival
            // order, as 3, 9, 7.
            connection.send("* SEARCH 3 9\r\n* SEARCH 7\r\n" + tag_of(search) + " OK Search completed\r\n");
            auto fetch = connection.read_line();
            // An unsolicited FETCH for message 1 comes first. The read below returns only one
            // summary, so this push is not counted.
            connection.send("* 1 FETCH (FLAGS (\\Seen))\r\n" // pushed for a message nobody asked for
                            "* 3 FETCH (UID 9 FLAGS () RFC822.SIZE 20 INTERNALDATE \"05-Mar-2024 14:07:09 +0100\" "
                            "BODY[HEADER] {"
                + std::to_string(header.size()) + "}\r\n" + header + ")\r\n" + tag_of(fetch)
                + " OK Fetch completed\r\n");
            auto read = connection.read_line();
            // FLAGS follow the 5-byte body literal, so the parser must resume after the literal's
            // bytes.
            connection.send(
                "* 2 FETCH (UID 7 BODY[]<0> {5}\r\nHello FLAGS ())\r\n" + tag_of(read) + " OK Fetch completed\r\n");
            auto logout = connection.read_line();
            // The BYE that precedes the tagged OK does not fail the LOGOUT.
            connection.send("* BYE Logging out\r\n" + tag_of(logout) + " OK Logout completed\r\n");
            connection.hold();
        },
        bridge_certificate(), false);

    // The password has a space and bytes outside ASCII: p, two bytes, s, s, space, w, o, r, d give
    // the {10} literal.
    auto connected = connect(options(peer.port(), TlsMode::Implicit, test::kPatientDeadlines, "p\xc3\xa4ss word"));
    ASSERT_TRUE(connected) << connected.error().text();
    auto& session = **connected;
    // Blocks on each command's task so the steps run one after another, in the order the script
    // expects.
    auto run = [](auto task) { return core::block_on(std::move(task)); };

    EXPECT_TRUE(run(session.noop()));
    auto entries = run(session.list());
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].attributes, (std::vector<std::string> { "\\Noselect", "\\HasChildren" }));
    // E, n, t, w, two bytes, r, f, e make the 9 bytes of the {9} literal.
    EXPECT_TRUE(run(session.select("Entw\xc3\xbcrfe")));
    // A string argument outside ASCII makes the client add CHARSET UTF-8 and send the value as a
    // literal. G, r, two bytes, two bytes and e give {7}.
    std::vector<ImapArg> criteria { ImapArg::atom("SUBJECT"),
        ImapArg::string("Gr\xc3\xbc\xc3\x9f"
                        "e"),
        ImapArg::atom("SINCE"), ImapArg::atom("05-Mar-2024") };
    auto uids = run(session.uid_search(std::move(criteria)));
    ASSERT_TRUE(uids) << uids.error().text();
    EXPECT_EQ(*uids, (std::vector<std::uint32_t> { 3, 9, 7 }));
    // The UIDs go on the wire in the order given, as 9,7,3, with no sorting. Sending and reading
    // are separate calls.
    ASSERT_TRUE(run(session.send_uid_fetch({ { 9, 7, 3 }, FetchRequest::Body::Header })));
    auto summaries = run(session.read_fetch_responses());
    ASSERT_TRUE(summaries) << summaries.error().text();
    ASSERT_EQ(summaries->size(), 1u);
    EXPECT_EQ((*summaries)[0].uid, 9u);
    EXPECT_EQ((*summaries)[0].header, header);
    // No byte limit is passed, so the request carries the default partial range <0.1048576> seen
    // in the expected lines.
    ASSERT_TRUE(run(session.send_uid_fetch({ { 7 }, FetchRequest::Body::Message })));
    auto message = run(session.read_fetch_responses());
    ASSERT_TRUE(message) << message.error().text();
    ASSERT_EQ(message->size(), 1u);
    EXPECT_EQ((*message)[0].body, "Hello");
    EXPECT_TRUE(run(session.logout()));

    // Each literal's bytes appear as a line of their own, right after the line that announced
    // them.
    const std::vector<std::string> expected {
        "A1 LOGIN \"user@example.com\" {10}",
        "p\xc3\xa4ss word",
        "A2 NOOP",
        "A3 LIST \"\" *",
        "A4 SELECT {9}",
        "Entw\xc3\xbcrfe",
        "A5 UID SEARCH CHARSET UTF-8 SUBJECT {7}",
        "Gr\xc3\xbc\xc3\x9f"
        "e SINCE 05-Mar-2024",
        "A6 UID FETCH 9,7,3 (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])",
        "A7 UID FETCH 7 (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[]<0.1048576>)",
        "A8 LOGOUT",
    };
    connected = fail("dropped");
    auto lines = peer.lines();
    // Only as many lines as expected are compared, so missing or extra commands show up as a
    // mismatch rather than a crash.
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), expected.size())), expected);
}

// A session whose peer misbehaves after LOGIN: the step fails, and the session is of no further use.
TEST(ImapSessionCommands, AStepThatFailsEndsTheSession)
{
    struct Case {
        const char* name;
        FetchRequest::Body body; // a message fetch asks for 16 bytes
        std::string answer; // what the peer answers to the fetch
        std::string error; // empty: a time-out
    };
    using Body = FetchRequest::Body;
    // Each case reaches the fetch through a normal login and fails only at read_fetch_responses.
    const Case cases[] = {
        { "a literal longer than the part asked for, refused before its bytes come", Body::Message,
            "* 1 FETCH (UID 5 BODY[]<0> {17}\r\n", "response too large" },
        { "a literal past the reply limit", Body::Header, "* 1 FETCH (UID 5 BODY[HEADER] {67108865}\r\n",
            "response too large" },
        { "a response that does not parse", Body::Header, "* 1 FETCH (UID five)\r\n",
            "could not parse the server's response" },
        { "a NO", Body::Header, "{tag} NO [SERVERBUG] broken\r\n", "the server answered NO: [SERVERBUG] broken" },
        { "a BYE and a close", Body::Header, "* BYE shutting down\r\n<close>",
            "the server closed the connection: shutting down" },
        { "silence", Body::Message, "", "" },
    };
    for (const auto& c : cases) {
        FakePeer peer(
            [&](PeerConnection& connection) {
                connection.start_tls();
                connection.send(kGreeting);
                accept_login(connection);
                const auto fetch = connection.read_line();
                auto answer = c.answer;
                // "{tag}" is five characters. It is replaced with the fetch's tag so that the NO
                // is a tagged completion.
                if (auto at = answer.find("{tag}"); at != std::string::npos)
                    answer.replace(at, 5, tag_of(fetch));
                // "<close>" is seven characters. It is stripped before sending and makes the peer
                // close after its answer.
                const bool close = answer.ends_with("<close>");
                if (close)
                    answer.resize(answer.size() - 7);
                connection.send(answer);
                if (close)
                    connection.close();
                else
                    connection.hold();
            },
            bridge_certificate(), false);
        // Long enough for the way in, short enough for the silent case to wait for.
        auto connected = connect(options(peer.port(), TlsMode::Implicit, Timing { std::chrono::seconds(1) }));
        ASSERT_TRUE(connected) << c.name << ": " << connected.error().text();
        auto& session = **connected;
        // The third field limits a message fetch to 16 bytes, so the {17} literal exceeds it.
        FetchRequest request { { 5 }, c.body, 16 };
        ASSERT_TRUE(core::block_on(session.send_uid_fetch(request))) << c.name;
        auto read = core::block_on(session.read_fetch_responses());
        ASSERT_FALSE(read) << c.name;
        // Silence has no server text to compare, so only the error kind is checked.
        if (c.error.empty())
            EXPECT_EQ(read.error().kind(), ErrorKind::Timeout) << c.name;
        else
            EXPECT_EQ(read.error().text(), c.error) << c.name;
        // Once a step has failed, the session refuses further commands without trying the
        // connection again.
        auto after = core::block_on(session.noop());
        ASSERT_FALSE(after) << c.name;
        EXPECT_EQ(after.error().text(), "the connection is no longer usable") << c.name;
    }
}

} // namespace
} // namespace zelvo::mail
