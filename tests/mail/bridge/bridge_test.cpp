// The IMAP and SMTP clients against the test mail bridge: Dovecot and the SMTP peer of tests/peers, started once
// for this program as its ctest fixture (support/mail_bridge.sh). Each case works with users of its own.
#include "core/crypto.h"
#include "mail/failure.h"
#include "mail/imap_session.h"
#include "mail/mime/outgoing.h"
#include "mail/smtp_client.h"
#include "support/free_port.h"
#include "support/mail_bridge.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zelvo::mail {
namespace {

using namespace std::chrono_literals;
using test::MailBridge;

// Shared password for the users the cases create; login_ok uses it by default, and the refusal
// cases type something else against it.
constexpr auto kPassword = "correct horse battery";

// Returns the one fixture shared by every case in this program, so users and folders from earlier
// cases stay on the server; cases call add_user for each user they need and rely on each call
// returning a distinct name.
const MailBridge& bridge()
{
    return MailBridge::fixture();
}

// The SHA-256 of the public key in the bridge's certificate file, as a client pins it.
std::string bridge_key_sha256()
{
    // The pin is the SHA-256 of the DER-encoded public key that i2d_PUBKEY writes for the
    // certificate's key, not of the whole certificate file.
    const auto pem = test::read_test_file(bridge().certificate());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    // A failed parse records a test failure and returns early, so the caller gets a result to
    // compare instead of a crash.
    EXPECT_NE(certificate, nullptr);
    if (!certificate)
        return {};
    // Given a pointer to a null buffer, i2d_PUBKEY allocates the output itself; it is released
    // with OPENSSL_free once hashed.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate.get()), &der);
    auto digest = core::sha256_hex(std::string_view(reinterpret_cast<const char*>(der), length));
    OPENSSL_free(der);
    return digest;
}

// The bridge listens on a separate port for each TLS mode; any mode other than Implicit maps to
// the STARTTLS port.
std::uint16_t imap_port(TlsMode security)
{
    return security == TlsMode::Implicit ? bridge().imap_tls_port() : bridge().imap_starttls_port();
}

std::uint16_t smtp_port(TlsMode security)
{
    return security == TlsMode::Implicit ? bridge().smtp_tls_port() : bridge().smtp_starttls_port();
}

// Builds the settings used by every IMAP and SMTP connection here; the password is copied into
// SecretBytes, and cases that pass no expected key still expect to connect.
ConnectionSettings settings(std::uint16_t port, TlsMode security, const std::string& user, std::string_view password,
    std::optional<std::string> expected_key = std::nullopt)
{
    ConnectionSettings settings;
    settings.port = port;
    settings.security = security;
    settings.username = user;
    settings.password = core::SecretBytes::copy_of(password);
    settings.expected_key_sha256 = std::move(expected_key);
    return settings;
}

// Connects and logs in by waiting on ImapSession::connect; the result holds either the session or
// the error text that the cases compare word for word.
Result<std::unique_ptr<ImapSession>> login(const std::string& user, std::string_view password,
    TlsMode security = TlsMode::Implicit, std::optional<std::string> expected_key = std::nullopt)
{
    return core::block_on(
        ImapSession::connect(settings(imap_port(security), security, user, password, std::move(expected_key))));
}

// Records a failure but returns nullptr instead of aborting, so each caller follows with
// ASSERT_TRUE(session) before using it.
std::unique_ptr<ImapSession> login_ok(const std::string& user, std::string_view password = kPassword)
{
    auto session = login(user, password);
    EXPECT_TRUE(session) << session.error().text();
    return session ? std::move(*session) : nullptr;
}

// Waits for a task through core::block_on and returns its result, so test bodies need no co_await.
template <class T> auto run(core::Task<T> task)
{
    return core::block_on(std::move(task));
}

// A UID FETCH is sent and read in two steps; if either step fails, the test is marked failed and
// an empty list comes back, which the callers' size assertions then catch.
std::vector<FetchResponse> fetch(ImapSession& session, FetchRequest request)
{
    auto sent = run(session.send_uid_fetch(std::move(request)));
    EXPECT_TRUE(sent) << sent.error().text();
    auto responses = run(session.read_fetch_responses());
    EXPECT_TRUE(responses) << responses.error().text();
    return responses ? *responses : std::vector<FetchResponse> {};
}

// UIDs come back sorted so that cases can index them; since IMAP UIDs grow with each message added
// to a folder, all[i] is the i-th message seeded there.
std::vector<std::uint32_t> search(ImapSession& session, std::vector<ImapArg> criteria)
{
    auto uids = run(session.uid_search(std::move(criteria)));
    EXPECT_TRUE(uids) << uids.error().text();
    if (!uids)
        return {};
    std::sort(uids->begin(), uids->end());
    return *uids;
}

// Builds a raw message with CRLF line ends; the Message-ID takes the first 12 hex digits of the
// subject's SHA-256, so the same subject always gives the same ID. extra_headers must end in their
// own CRLF, because the blank separator line follows them directly.
std::string message(std::string_view subject, std::string_view body, std::string_view extra_headers = "")
{
    return "From: Ann Example <ann@example.com>\r\nTo: bob@example.com\r\nSubject: " + std::string(subject)
        + "\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\nMessage-ID: <" + core::sha256_hex(subject).substr(0, 12)
        + "@example.com>\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

// Turns seconds since the epoch into a time point used to seed a message's internal date.
std::chrono::system_clock::time_point at(std::int64_t seconds)
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(ImapAgainstTheBridge, LogsInOrIsRefusedAtLogin)
{
    // Eight-bit bytes and spaces cannot be sent as an IMAP atom, so this password goes through the
    // encoder's literal path.
    const std::string eight_bit = "p\xc3\xa4ssw\xc3\xb6rd with spaces";
    struct Case {
        const char* name;
        TlsMode security;
        std::string stored;
        std::string typed;
        bool accepted;
    };
    // The last case differs from the stored password only by a trailing space, so the password
    // must match exactly.
    const Case cases[] = {
        { "right password, TLS from the start", TlsMode::Implicit, kPassword, kPassword, true },
        { "right password, STARTTLS", TlsMode::StartTls, kPassword, kPassword, true },
        { "a password outside ASCII goes as a literal", TlsMode::StartTls, eight_bit, eight_bit, true },
        { "wrong password, TLS from the start", TlsMode::Implicit, kPassword, "wrong", false },
        { "wrong password, STARTTLS", TlsMode::StartTls, kPassword, std::string(kPassword) + " ", false },
    };
    // Computed once and compared with the key that each accepted session reports.
    const auto key = bridge_key_sha256();
    for (const auto& c : cases) {
        const auto user = bridge().add_user("login", c.stored);
        auto session = login(user, c.typed, c.security);
        if (c.accepted) {
            ASSERT_TRUE(session) << c.name << ": " << session.error().text();
            EXPECT_EQ((*session)->key_sha256(), key) << c.name;
            EXPECT_TRUE(run((*session)->noop())) << c.name;
            EXPECT_TRUE(run((*session)->logout())) << c.name;
            continue;
        }
        // A refusal at login comes back in the connection-failure wording, under the label IMAP
        // login.
        ASSERT_FALSE(session) << c.name;
        EXPECT_EQ(session.error().text(),
            "IMAP login connection failed: the server answered NO: [AUTHENTICATIONFAILED] Authentication failed.")
            << c.name;
    }
}

TEST(ImapAgainstTheBridge, AClosedPortAndAnotherKeyAreRefused)
{
    const auto user = bridge().add_user("refused", kPassword);
    // free_port supplies a port that nothing is expected to listen on, so the connection is
    // refused before TLS starts.
    auto closed = run(ImapSession::connect(settings(zelvo::test::free_port(), TlsMode::Implicit, user, kPassword)));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(),
        "IMAP connection was refused. Make sure Korvan Mail Bridge is running and the displayed port is correct.");

    // Each mode is checked both ways: the real pin must still connect, and 64 hex 'a's, the length
    // of a SHA-256 hex digest, must be refused.
    for (auto security : { TlsMode::Implicit, TlsMode::StartTls }) {
        EXPECT_TRUE(login(user, kPassword, security, bridge_key_sha256()));
        auto other = login(user, kPassword, security, std::string(64, 'a'));
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().text(),
            "IMAP connection failed: the mail bridge presented a different certificate; reconnect Korvan Mail in "
            "Settings");
    }
}

TEST(ImapAgainstTheBridge, ListKeepsNoselectParentsWithTheirAttributes)
{
    const auto user = bridge().add_user("list", kPassword);
    // Only the child is created, yet the test expects Parent to be listed with \Noselect, giving
    // four entries: INBOX, Archive, Parent and Parent.Child.
    bridge().create_folder(user, "Parent.Child");
    bridge().create_folder(user, "Archive");
    auto session = login_ok(user);
    ASSERT_TRUE(session);
    auto entries = run(session->list());
    ASSERT_TRUE(entries) << entries.error().text();
    auto find = [&](const std::string& name) -> const ListEntry* {
        for (const auto& entry : *entries)
            if (entry.name == name)
                return &entry;
        return nullptr;
    };
    ASSERT_EQ(entries->size(), 4u);
    for (const char* name : { "INBOX", "Archive", "Parent", "Parent.Child" })
        ASSERT_NE(find(name), nullptr) << name;
    const auto& parent = find("Parent")->attributes;
    EXPECT_NE(std::find(parent.begin(), parent.end(), "\\Noselect"), parent.end());
    const auto& child = find("Parent.Child")->attributes;
    EXPECT_EQ(std::find(child.begin(), child.end(), "\\Noselect"), child.end());
    EXPECT_EQ(find("Parent.Child")->delimiter, ".");
    // Selecting the \Noselect parent must fail, with the server's NO text passed through.
    auto refused = run(session->select("Parent"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("the server answered NO: ")) << refused.error().text();
}

TEST(ImapAgainstTheBridge, SearchAndFetchLeaveMessagesUnread)
{
    const auto user = bridge().add_user("read", kPassword);
    // 1200 KiB is 1,228,800 bytes, which the size check further down requires to be larger than
    // kMessageFetchBytes.
    const std::string large_body(1200 * 1024, 'x');
    // Internal dates are 86400 seconds, one day, apart, so the SINCE search can pick out the third
    // message alone; the trailing true on the second message seeds it as already read.
    bridge().seed_message(user, "", message("first", "one\r\n"), at(1709644029));
    bridge().seed_message(user, "", message("second", "two\r\n", "X-Note: seen already\r\n"), at(1709730429), true);
    bridge().seed_message(user, "", message("large", large_body), at(1709816829));
    auto session = login_ok(user);
    ASSERT_TRUE(session);
    ASSERT_TRUE(run(session->select("INBOX")));

    const auto all = search(*session, { ImapArg::atom("ALL") });
    ASSERT_EQ(all.size(), 3u);
    // The second message alone matches its subject; UNSEEN returns the first and third because
    // only the second was seeded read.
    EXPECT_EQ(search(*session, { ImapArg::atom("SUBJECT"), ImapArg::string("second") }),
        std::vector<std::uint32_t> { all[1] });
    EXPECT_EQ(search(*session, { ImapArg::atom("SINCE"), ImapArg::atom("07-Mar-2024") }),
        std::vector<std::uint32_t> { all[2] });
    EXPECT_EQ(search(*session, { ImapArg::atom("UNSEEN") }), (std::vector<std::uint32_t> { all[0], all[2] }));

    // The UIDs are requested in reverse order, so the responses are matched by uid below, not by
    // position.
    auto summaries = fetch(*session, { { all[2], all[1], all[0] }, FetchRequest::Body::Header });
    ASSERT_EQ(summaries.size(), 3u);
    for (const auto& summary : summaries) {
        // Each header fetch must carry uid, header, internal date and size, and no body.
        ASSERT_TRUE(summary.uid && summary.header && summary.internal_date && summary.size);
        EXPECT_NE(summary.header->find("Subject: "), std::string::npos);
        EXPECT_FALSE(summary.body);
    }
    auto by_uid = [&](std::uint32_t uid) {
        return *std::find_if(summaries.begin(), summaries.end(), [&](const auto& s) { return s.uid == uid; });
    };
    EXPECT_EQ(by_uid(all[0]).internal_date->epoch_seconds, 1709644029);
    const auto& second_flags = by_uid(all[1]).flags;
    EXPECT_NE(std::find(second_flags.begin(), second_flags.end(), "\\Seen"), second_flags.end());
    // The reported size is the full message size; the body fetched next is cut to exactly
    // kMessageFetchBytes, taken from the start.
    EXPECT_GT(*by_uid(all[2]).size, kMessageFetchBytes);

    auto large = fetch(*session, { { all[2] }, FetchRequest::Body::Message });
    ASSERT_EQ(large.size(), 1u);
    ASSERT_TRUE(large[0].body);
    EXPECT_EQ(large[0].body->size(), kMessageFetchBytes);
    EXPECT_TRUE(large[0].body->starts_with("From: Ann Example"));
    auto small = fetch(*session, { { all[0] }, FetchRequest::Body::Message });
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].body, message("first", "one\r\n"));
    // A UID past every message yields no responses rather than an error.
    EXPECT_TRUE(fetch(*session, { { all[2] + 100 }, FetchRequest::Body::Message }).empty());
    ASSERT_TRUE(run(session->logout()));

    // A second session sees that reading marked nothing as read.
    auto again = login_ok(user);
    ASSERT_TRUE(again);
    ASSERT_TRUE(run(again->select("INBOX")));
    // Only the message seeded as read carries \Seen; the header and full fetches in the first
    // session added it to none.
    for (const auto& summary : fetch(*again, { all, FetchRequest::Body::Header })) {
        const bool seen = std::find(summary.flags.begin(), summary.flags.end(), "\\Seen") != summary.flags.end();
        EXPECT_EQ(seen, summary.uid == all[1]) << *summary.uid;
    }
    // Selecting a folder that does not exist passes the server's NO text through.
    auto missing = run(again->select("Nope"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("the server answered NO: ")) << missing.error().text();
}

TEST(ImapAgainstTheBridge, SearchesTextOutsideAsciiAndQuotedText)
{
    const auto user = bridge().add_user("search", kPassword);
    // The subject is an RFC 2047 encoded word, while the search terms below are raw UTF-8, so the
    // match must happen on the decoded text.
    bridge().seed_message(
        user, "", message("=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "Bis bald\r\n"), at(1709644029));
    // Quotes and a backslash in the body exercise the escaping of quoted search strings.
    bridge().seed_message(user, "", message("Hello", "say \"hi\" \\ bye\r\n"), at(1709644030));
    // This message goes into a folder whose name is written in modified UTF-7, so INBOX holds only
    // the other two.
    bridge().seed_message(user, "Entw&APw-rfe", message("draft", "draft\r\n"), at(1709644031));
    auto session = login_ok(user);
    ASSERT_TRUE(session);
    ASSERT_TRUE(run(session->select("INBOX")));
    const auto all = search(*session, { ImapArg::atom("ALL") });
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(search(*session,
                  { ImapArg::atom("SUBJECT"),
                      ImapArg::string("Gr\xc3\xbc\xc3\x9f"
                                      "e") }),
        std::vector<std::uint32_t> { all[0] });
    EXPECT_EQ(search(*session, { ImapArg::atom("TEXT"), ImapArg::string("K\xc3\xb6ln") }),
        std::vector<std::uint32_t> { all[0] });
    EXPECT_EQ(search(*session, { ImapArg::atom("TEXT"), ImapArg::string("\"hi\" \\ bye") }),
        std::vector<std::uint32_t> { all[1] });
    // A term found in no message gives an empty result, not an error.
    EXPECT_TRUE(search(*session, { ImapArg::atom("SUBJECT"), ImapArg::string("\xc3\xa9t\xc3\xa9") }).empty());
    // A listed name goes back unchanged (modified UTF-7 stays encoded).
    ASSERT_TRUE(run(session->select("Entw&APw-rfe")));
    EXPECT_EQ(search(*session, { ImapArg::atom("ALL") }).size(), 1u);
}

// Every address lives under bridge.test; the display name may be empty.
mime::Mailbox mailbox(const std::string& user, const char* name = "")
{
    return { name, user + "@bridge.test" };
}

// This overload takes an explicit port, so the closed-port case can aim away from the bridge; the
// overload below picks the bridge's port for the mode.
SmtpTransport smtp_transport(std::uint16_t port, TlsMode security, const std::string& user, std::string_view password,
    std::optional<std::string> key = {})
{
    auto made = SmtpTransport::create(settings(port, security, user, password, std::move(key)));
    EXPECT_TRUE(made);
    return std::move(*made);
}

SmtpTransport smtp_transport(
    TlsMode security, const std::string& user, std::string_view password, std::optional<std::string> key = {})
{
    return smtp_transport(smtp_port(security), security, user, password, std::move(key));
}

TEST(SmtpAgainstTheBridge, SendsInBothModesWithBccOnlyInTheEnvelope)
{
    for (auto security : { TlsMode::Implicit, TlsMode::StartTls }) {
        // Fresh users on each pass, so records_for finds exactly one record for this pass's Bcc
        // recipient.
        const auto sender = bridge().add_user("sender", kPassword);
        const auto to = bridge().add_user("to", kPassword);
        const auto bcc = bridge().add_user("bcc", kPassword);
        mime::OutgoingDraft draft;
        draft.from = mailbox(sender, "Sender Example");
        draft.subject = "Gr\xc3\xbc\xc3\x9f"
                        "e";
        draft.to = { mailbox(to, "Ann O'Neil") };
        draft.bcc = { mailbox(bcc) };
        // Bare line feeds and a line holding only a dot test line-ending conversion and dot
        // handling from end to end.
        draft.text_body = "Hello\n.\nBye";
        auto built = mime::build_outgoing_message(draft);
        ASSERT_TRUE(built) << built.error().text();

        auto smtp = smtp_transport(security, sender, kPassword, bridge_key_sha256());
        auto sent = run(smtp.send(built->envelope, built->data));
        ASSERT_TRUE(sent) << sent.error().text();

        // The peer's record holds the SMTP envelope and the raw DATA: the Bcc address is among the
        // envelope recipients, but no Bcc header appears in the data.
        const auto records = bridge().records_for(bcc + "@bridge.test");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].mail_from, sender + "@bridge.test");
        EXPECT_EQ(records[0].rcpt_to, (std::vector<std::string> { to + "@bridge.test", bcc + "@bridge.test" }));
        EXPECT_EQ(records[0].data.find("Bcc"), std::string::npos) << records[0].data;
        EXPECT_NE(records[0].data.find("To: Ann O'Neil <" + to + "@bridge.test>"), std::string::npos)
            << records[0].data;

        // Delivered to the Bcc recipient's mailbox, without a Bcc header there either.
        auto session = login_ok(bcc);
        ASSERT_TRUE(session);
        ASSERT_TRUE(run(session->select("INBOX")));
        const auto uids = search(*session, { ImapArg::atom("ALL") });
        ASSERT_EQ(uids.size(), 1u);
        auto delivered = fetch(*session, { uids, FetchRequest::Body::Message });
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_NE(delivered[0].body->find("Hello\r\n.\r\nBye"), std::string::npos) << *delivered[0].body;
        EXPECT_EQ(delivered[0].body->find("Bcc"), std::string::npos);
    }
}

TEST(SmtpAgainstTheBridge, BareLineFeedsAndALoneDotArriveAsCrLfLines)
{
    const auto sender = bridge().add_user("dots", kPassword);
    const auto to = bridge().add_user("dotsto", kPassword);
    auto smtp = smtp_transport(TlsMode::StartTls, sender, kPassword);
    // Mixes bare LFs, one existing CRLF, a lone dot, lines led by dots and no final line end; the
    // expected record has every line ending in CRLF, the dot lines as written, and a CRLF added
    // after last.
    const std::string data = "Subject: dots\n\nfirst\n.\n..two dots\n.leading\r\nlast";
    auto sent = run(smtp.send({ sender + "@bridge.test", { to + "@bridge.test" } }, data));
    ASSERT_TRUE(sent) << sent.error().text();
    const auto records = bridge().records_for(to + "@bridge.test");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].data, "Subject: dots\r\n\r\nfirst\r\n.\r\n..two dots\r\n.leading\r\nlast\r\n");
}

TEST(SmtpAgainstTheBridge, TheConnectionTestAndItsFailures)
{
    const auto user = bridge().add_user("check", kPassword);
    for (auto security : { TlsMode::Implicit, TlsMode::StartTls }) {
        // check() reports a positive NOOP and the server key's digest, which must equal the
        // certificate pin.
        auto checked = run(smtp_transport(security, user, kPassword).check());
        ASSERT_TRUE(checked) << checked.error().text();
        EXPECT_TRUE(checked->noop_positive);
        EXPECT_EQ(checked->key_sha256, bridge_key_sha256());

        // A wrong password fails inside check() itself, with the server's 535 reply in the text.
        auto wrong = run(smtp_transport(security, user, "wrong").check());
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().text(), "authentication was refused: 535 Invalid username or password");

        // A pin of 64 'b's matches no key, so check() fails with the shared different-certificate
        // text.
        auto pinned = run(smtp_transport(security, user, kPassword, std::string(64, 'b')).check());
        ASSERT_FALSE(pinned);
        EXPECT_EQ(pinned.error().text(), kDifferentCertificate);
    }
    // Unlike the IMAP closed-port case, this error text is compared only after passing through
    // describe_connection_failure.
    auto closed = run(smtp_transport(zelvo::test::free_port(), TlsMode::StartTls, user, kPassword).check());
    ASSERT_FALSE(closed);
    EXPECT_EQ(describe_connection_failure("SMTP", closed.error().text()),
        "SMTP connection was refused. Make sure Korvan Mail Bridge is running and the displayed port is correct.");
}

} // namespace
} // namespace zelvo::mail
