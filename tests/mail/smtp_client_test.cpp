// The SMTP client against scripted loopback peers (200 ms deadlines where one must pass).
#include "core/crypto.h"
#include "mail/failure.h"
#include "mail/smtp_client.h"
#include "support/free_port.h"
#include "support/mail/fake_peer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::mail {
namespace {

using test::FakePeer;
using test::PeerConnection;

// Multiline EHLO reply offering STARTTLS, AUTH PLAIN and LOGIN, and 8BITMIME but not SMTPUTF8,
// which one refusal case below relies on.
constexpr auto kEhloReply = "250-bridge.test greets you\r\n250-STARTTLS\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";

using test::bridge_certificate;

// Builds a client for the loopback peer with password "secret" and an optional expected key hash;
// EXPECT rather than ASSERT because ASSERT_* can only be used in functions returning void.
SmtpTransport transport(std::uint16_t port, TlsMode security, std::optional<std::string> expected_key = std::nullopt,
    Timing timing = test::kPatientDeadlines)
{
    auto made
        = SmtpTransport::create(test::fake_peer_settings(port, security, timing, "secret", std::move(expected_key)));
    EXPECT_TRUE(made);
    return std::move(*made);
}

// Greeting, EHLO, and for STARTTLS the upgrade and the second EHLO; then AUTH PLAIN, accepted.
void open_session(PeerConnection& peer, TlsMode security, const std::string& ehlo = kEhloReply)
{
    // With implicit TLS the handshake comes before the greeting; each read_line consumes the
    // client command that the next reply answers (EHLO, STARTTLS, the second EHLO, AUTH), keeping
    // the script in step with the client.
    if (security == TlsMode::Implicit)
        peer.start_tls();
    peer.send("220 bridge.test ESMTP\r\n");
    peer.read_line();
    peer.send(ehlo);
    if (security == TlsMode::StartTls) {
        peer.read_line();
        peer.send("220 Ready to start TLS\r\n");
        peer.start_tls();
        peer.read_line();
        peer.send(ehlo);
    }
    peer.read_line();
    peer.send("235 Accepted\r\n");
}

// Each case scripts the peer up to one failure; hold keeps the connection open without sending, so
// the client must either time out or act on what it already received.
TEST(SmtpClient, ConnectionFailuresAreDescribed)
{
    struct Case {
        const char* name;
        TlsMode security;
        FakePeer::Script script;
        std::string error; // empty: a time-out
        test::TestCertificate certificate = bridge_certificate();
    };
    const Case cases[] = {
        { "silent after accept, TLS from the start", TlsMode::Implicit, [](PeerConnection& p) { p.hold(); }, "" },
        { "silent after accept, STARTTLS", TlsMode::StartTls, [](PeerConnection& p) { p.hold(); }, "" },
        { "closed before the greeting", TlsMode::StartTls, [](PeerConnection& p) { p.close(); },
            "the server closed the connection" },
        { "a refusing greeting", TlsMode::StartTls,
            [](PeerConnection& p) {
                p.send("554 no service\r\n");
                p.hold();
            },
            "the greeting was refused: 554 no service" },
        { "STARTTLS not offered", TlsMode::StartTls,
            [](PeerConnection& p) {
                p.send("220 hi\r\n");
                p.read_line();
                p.send("250-bridge.test\r\n250 AUTH PLAIN\r\n");
                p.hold();
            },
            "the server does not offer STARTTLS" },
        { "STARTTLS refused", TlsMode::StartTls,
            [](PeerConnection& p) {
                p.send("220 hi\r\n");
                p.read_line();
                p.send(kEhloReply);
                p.read_line();
                p.send("454 4.7.0 TLS not available\r\n");
                p.hold();
            },
            "STARTTLS was refused: 454 4.7.0 TLS not available" },
        { "bytes after accepting STARTTLS", TlsMode::StartTls,
            [](PeerConnection& p) {
                p.send("220 hi\r\n");
                p.read_line();
                p.send(kEhloReply);
                p.read_line();
                // The 220 and an extra reply arrive in one write; bytes after the STARTTLS
                // acceptance and before the handshake must be refused, not read as a reply.
                p.send("220 Ready to start TLS\r\n250 injected\r\n");
                p.hold();
            },
            "the server sent data after accepting STARTTLS" },
        { "a certificate naming only a host name", TlsMode::Implicit,
            [](PeerConnection& p) {
                p.start_tls();
                p.hold();
            },
            "TLS handshake failed: the certificate does not name 127.0.0.1",
            test::make_test_certificate("DNS:localhost") },
        { "neither PLAIN nor LOGIN", TlsMode::Implicit,
            [](PeerConnection& p) {
                p.start_tls();
                p.send("220 hi\r\n");
                p.read_line();
                p.send("250-bridge.test\r\n250 AUTH CRAM-MD5 XOAUTH2\r\n");
                p.hold();
            },
            "the server offers neither PLAIN nor LOGIN authentication" },
        { "a wrong password", TlsMode::Implicit,
            [](PeerConnection& p) {
                p.start_tls();
                p.send("220 hi\r\n");
                p.read_line();
                p.send(kEhloReply);
                p.read_line();
                p.send("535 5.7.8 Invalid username or password\r\n");
                p.hold();
            },
            "authentication was refused: 535 5.7.8 Invalid username or password" },
        { "a reply that does not parse", TlsMode::Implicit,
            [](PeerConnection& p) {
                p.start_tls();
                p.send("hello there\r\n");
                p.hold();
            },
            "could not parse the server's reply" },
    };
    for (const auto& c : cases) {
        FakePeer peer(c.script, c.certificate, false);
        // Time-out cases use short deadlines so they end quickly; the others use patient ones so
        // only the described error can end them.
        auto smtp = transport(
            peer.port(), c.security, std::nullopt, c.error.empty() ? test::kShortDeadlines : test::kPatientDeadlines);
        auto checked = core::block_on(smtp.check());
        ASSERT_FALSE(checked) << c.name;
        // Time-outs are recognized by their kind, all other failures by their full text.
        if (c.error.empty())
            EXPECT_EQ(checked.error().kind(), ErrorKind::Timeout) << c.name;
        else
            EXPECT_EQ(checked.error().text(), c.error) << c.name;
    }
}

TEST(SmtpClient, AClosedPortGivesTheRefusedText)
{
    // Nothing listens on a free port, so the connection is refused; describe_connection_failure
    // turns the raw error into the text shown to the user.
    auto smtp = transport(zelvo::test::free_port(), TlsMode::StartTls);
    auto checked = core::block_on(smtp.check());
    ASSERT_FALSE(checked);
    EXPECT_EQ(describe_connection_failure("SMTP", checked.error().text()),
        "SMTP connection was refused. Make sure Korvan Mail Bridge is running and the displayed port is correct.");
}

TEST(SmtpClient, ADifferentKeyFailsBeforeAuthentication)
{
    // In both TLS modes the session script is ready to accept AUTH, yet the key hash of a freshly
    // made certificate differs from the bridge certificate's, and the check must fail before any
    // AUTH line is sent.
    for (auto security : { TlsMode::Implicit, TlsMode::StartTls }) {
        FakePeer peer([&](PeerConnection& p) { open_session(p, security); }, bridge_certificate(), false);
        auto smtp = transport(peer.port(), security, test::make_test_certificate("IP:127.0.0.1").key_sha256);
        auto checked = core::block_on(smtp.check());
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), kDifferentCertificate);
        EXPECT_EQ(describe_connection_failure("SMTP", checked.error().text()),
            "SMTP connection failed: the mail bridge presented a different certificate; reconnect Korvan Mail in "
            "Settings");
        EXPECT_FALSE(peer.saw_command("AUTH"));
    }
}

// check() authenticates, sends NOOP and then QUIT; a non-2xx NOOP reply still lets it succeed,
// with noop_positive false, and it reports the presented certificate's key hash.
TEST(SmtpClient, TheConnectionTestReportsTheNoopAndTheKey)
{
    struct Case {
        TlsMode security;
        const char* noop_reply;
        bool positive;
    };
    const Case cases[] = {
        { TlsMode::Implicit, "250 2.0.0 OK\r\n", true },
        { TlsMode::StartTls, "250 OK\r\n", true },
        { TlsMode::Implicit, "502 5.5.1 not implemented\r\n", false },
    };
    for (const auto& c : cases) {
        FakePeer peer(
            [&](PeerConnection& p) {
                open_session(p, c.security);
                p.read_line();
                p.send(c.noop_reply);
                p.read_line();
                p.send("221 Bye\r\n");
                p.hold();
            },
            bridge_certificate(), false);
        auto smtp = transport(peer.port(), c.security, bridge_certificate().key_sha256);
        auto checked = core::block_on(smtp.check());
        ASSERT_TRUE(checked) << checked.error().text();
        EXPECT_EQ(checked->noop_positive, c.positive) << c.noop_reply;
        EXPECT_EQ(checked->key_sha256, bridge_certificate().key_sha256);
        const auto lines = peer.lines();
        ASSERT_GE(lines.size(), 2u);
        // NOOP and QUIT must be the last two commands, in that order.
        EXPECT_EQ(lines[lines.size() - 2], "NOOP");
        EXPECT_EQ(lines.back(), "QUIT");
    }
}

// The server offers only LOGIN, so the user name and the password are each sent base64-encoded on
// their own line after a 334 prompt; with implicit TLS no STARTTLS appears, and EHLO uses the
// address literal of the loopback peer.
TEST(SmtpClient, AuthenticatesWithLoginWhenPlainIsNotOffered)
{
    FakePeer peer(
        [](PeerConnection& p) {
            p.start_tls();
            p.send("220 hi\r\n");
            p.read_line();
            p.send("250-bridge.test\r\n250 AUTH LOGIN\r\n");
            p.read_line();
            p.send("334 VXNlcm5hbWU6\r\n");
            p.read_line();
            p.send("334 UGFzc3dvcmQ6\r\n");
            p.read_line();
            p.send("235 Accepted\r\n");
            p.read_line();
            p.send("250 OK\r\n");
            p.read_line();
            p.send("221 Bye\r\n");
            p.hold();
        },
        bridge_certificate(), false);
    auto smtp = transport(peer.port(), TlsMode::Implicit);
    auto checked = core::block_on(smtp.check());
    ASSERT_TRUE(checked) << checked.error().text();
    const std::vector<std::string> expected { "EHLO [127.0.0.1]", "AUTH LOGIN", core::base64_encode("user@example.com"),
        core::base64_encode("secret"), "NOOP", "QUIT" };
    EXPECT_EQ(peer.lines(), expected);
}

TEST(SmtpClient, SendsTheTransactionAndTheDataAsTheWireWantsThem)
{
    // The message mixes bare LF, bare CR and CRLF, a lone dot line and a line starting with a dot,
    // and has no final line end.
    const std::string message = "Subject: dots\n\nbare LF\n.\n.leading dot\r\nbare CR\rend";
    // Every line end becomes CRLF, the leading dots are doubled, and the terminator is added after
    // a CRLF for the last line.
    const std::string on_the_wire = "Subject: dots\r\n\r\nbare LF\r\n..\r\n..leading dot\r\nbare CR\r\nend\r\n.\r\n";
    FakePeer peer(
        [&](PeerConnection& p) {
            open_session(p, TlsMode::StartTls);
            for (int i = 0; i < 3; ++i) { // MAIL, RCPT, RCPT
                p.read_line();
                p.send("250 OK\r\n");
            }
            p.read_line();
            p.send("354 go ahead\r\n");
            // The peer reads the whole data block as one recorded entry, which is why on_the_wire
            // is a single element of expected.
            p.read_bytes(on_the_wire.size());
            p.send("250 2.0.0 queued\r\n");
            p.read_line();
            p.send("221 Bye\r\n");
            p.hold();
        },
        bridge_certificate(), false);
    auto smtp = transport(peer.port(), TlsMode::StartTls);
    auto sent = core::block_on(smtp.send({ "user@example.com", { "to@example.com", "bcc@example.com" } }, message));
    ASSERT_TRUE(sent) << sent.error().text();
    // AUTH PLAIN sends NUL, user, NUL, password: 1 + 16 + 1 + 6 = 24 bytes; the explicit length
    // keeps the embedded NULs.
    std::string plain = std::string("\0user@example.com\0secret", 24);
    const std::vector<std::string> expected { "EHLO [127.0.0.1]", "STARTTLS", "EHLO [127.0.0.1]",
        "AUTH PLAIN " + core::base64_encode(plain), "MAIL FROM:<user@example.com>", "RCPT TO:<to@example.com>",
        "RCPT TO:<bcc@example.com>", "DATA", on_the_wire, "QUIT" };
    EXPECT_EQ(peer.lines(), expected);
}

// After DATA, only a 2xx final reply makes send() succeed; other replies become the error text.
TEST(SmtpClient, OnlyA2xxFinalReplyCountsAsSent)
{
    struct Case {
        const char* final_reply;
        std::string error; // empty: sent
        bool answer_quit;
    };
    const Case cases[] = {
        { "250 2.0.0 queued\r\n", "", true },
        // A QUIT that is never answered does not turn an accepted message into a failure.
        { "250 2.0.0 queued\r\n", "", false },
        { "354 more please\r\n", "354 more please", true },
        { "451 4.3.0 try again later\r\n", "451 4.3.0 try again later", true },
        { "554-5.7.1 rejected\r\n554 5.7.1 by policy\r\n", "554 5.7.1 rejected 5.7.1 by policy", true },
    };
    for (const auto& c : cases) {
        FakePeer peer(
            [&](PeerConnection& p) {
                open_session(p, TlsMode::Implicit);
                for (int i = 0; i < 2; ++i) {
                    p.read_line();
                    p.send("250 OK\r\n");
                }
                p.read_line();
                p.send("354 go ahead\r\n");
                // The message "hi" arrives as one line, then the terminating dot line.
                p.read_line(); // "hi"
                p.read_line(); // "."
                p.send(c.final_reply);
                if (c.answer_quit) {
                    p.read_line();
                    p.send("221 Bye\r\n");
                }
                p.hold();
            },
            bridge_certificate(), false);
        // A QUIT left unanswered is waited for until its own deadline passes.
        const Timing timing = c.answer_quit ? test::kPatientDeadlines : Timing { std::chrono::seconds(1) };
        auto smtp = transport(peer.port(), TlsMode::Implicit, std::nullopt, timing);
        auto sent = core::block_on(smtp.send({ "user@example.com", { "to@example.com" } }, "hi"));
        if (c.error.empty()) {
            EXPECT_TRUE(sent) << c.final_reply << sent.error().text();
            continue;
        }
        ASSERT_FALSE(sent) << c.final_reply;
        EXPECT_EQ(sent.error().text(), c.error);
    }
}

// Refused recipients and addresses that cannot be written on the wire; only the first case reaches
// RCPT, and all the others must fail before any MAIL command is sent.
TEST(SmtpClient, RefusedEnvelopesAndAddressesThatCannotGoOut)
{
    struct Case {
        const char* name;
        SmtpEnvelope envelope;
        const char* rcpt_reply;
        std::string error;
    };
    const Case cases[] = {
        { "a refused recipient", { "user@example.com", { "nobody@example.com" } }, "550 5.1.1 no such user\r\n",
            "the recipient <nobody@example.com> was refused: 550 5.1.1 no such user" },
        { "a line break in a recipient", { "user@example.com", { "a@b.c>\r\nRCPT TO:<x@y.z" } }, nullptr,
            "an address cannot contain control characters" },
        { "a tab in the sender", { "\"a\tb\"@example.com", { "to@example.com" } }, nullptr,
            "an address cannot contain control characters" },
        { "a DEL in a recipient", { "user@example.com", { "a\x7f@example.com" } }, nullptr,
            "an address cannot contain control characters" },
        { "an override in a recipient", { "user@example.com", { "\u202egnp.exe@b.c" } }, nullptr,
            "an address cannot contain bidirectional controls or invisible characters" },
        { "a zero width space in the sender", { "us\u200ber@example.com", { "to@example.com" } }, nullptr,
            "an address cannot contain bidirectional controls or invisible characters" },
        { "a lone C1 byte, no UTF-8", { "user@example.com", { "a\x85@example.com" } }, nullptr,
            "an address must be UTF-8 text" },
        { "a domain not in IDNA form", { "user@example.com", { "ann@b\u00fccher.example" } }, nullptr,
            "the domain of <ann@b\u00fccher.example> is not in its IDNA (ASCII) form" },
        // kEhloReply offers no SMTPUTF8.
        { "a local part outside ASCII", { "user@example.com", { "j\xc3\xb6rg@example.com" } }, nullptr,
            "the address <j\xc3\xb6rg@example.com> has a local part outside ASCII, which needs SMTPUTF8, and the "
            "server does not offer it" },
        { "no recipient", { "user@example.com", {} }, nullptr, "the message has no recipient" },
    };
    for (const auto& c : cases) {
        FakePeer peer(
            [&](PeerConnection& p) {
                open_session(p, TlsMode::Implicit);
                // Only for a refused recipient is MAIL accepted and the RCPT reply sent.
                if (c.rcpt_reply) {
                    p.read_line();
                    p.send("250 OK\r\n");
                    p.read_line();
                    p.send(c.rcpt_reply);
                }
                p.hold();
            },
            bridge_certificate(), false);
        auto smtp = transport(peer.port(), TlsMode::Implicit);
        auto sent = core::block_on(smtp.send(c.envelope, "hi"));
        ASSERT_FALSE(sent) << c.name;
        EXPECT_EQ(sent.error().text(), c.error) << c.name;
        // Address checks run before the transaction starts, so the peer must never see MAIL.
        if (!c.rcpt_reply) {
            EXPECT_FALSE(peer.saw_command("MAIL")) << c.name;
        }
    }
}

// encode_smtp_data alone: an empty message yields just the terminator, a missing final line end is
// added, and "\r\r\n" counts as two line ends, a lone CR and then a CRLF.
TEST(SmtpData, LineEndsBecomeCrLfAndLeadingDotsAreDoubled)
{
    struct Case {
        std::string message;
        std::string data;
    };
    // Dots are doubled only at the start of a line: "..b" gets a third dot, while "a.b" and " x."
    // are left alone.
    const Case cases[] = {
        { "", ".\r\n" },
        { "a", "a\r\n.\r\n" },
        { "a\r\n", "a\r\n.\r\n" },
        { "a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd\r\n.\r\n" },
        { "\n\n", "\r\n\r\n.\r\n" },
        { "\r\r\n", "\r\n\r\n.\r\n" },
        { ".", "..\r\n.\r\n" },
        { "a\n.\nb", "a\r\n..\r\nb\r\n.\r\n" },
        { "a\n..b\n", "a\r\n...b\r\n.\r\n" },
        { "a.b\n x.", "a.b\r\n x.\r\n.\r\n" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode_smtp_data(c.message), c.data) << c.message;
}

} // namespace
} // namespace zelvo::mail
