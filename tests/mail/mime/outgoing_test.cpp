/*
 * Tests the builder of outgoing messages and the parser of single mailboxes. parse_mailbox is
 * checked against a table of texts, each with either the name and address it must yield or its
 * exact refusal text. build_outgoing_message is fed a fixed draft, with fields varied per case,
 * and its envelope, header block and body are inspected. The built data is then read back through
 * render_read_message to show that subject, text and HTML come out as written. The output must
 * also be all 7-bit, with lines of at most 998 characters, and subjects with line breaks or bodies
 * with NUL must be refused.
 */
#include "mail/mime/outgoing.h"
#include "mail/mime/render.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::mail::mime {
namespace {

// Each case either parses to a Mailbox that is compared whole, or fails with an error whose text
// must match exactly.
TEST(Mailboxes, AnAddressOrANameWithTheAddressInBrackets)
{
    struct Case {
        const char* text;
        Mailbox mailbox; // empty address: refused
        // A null error means the text must parse; any other value is the exact refusal text
        // expected.
        const char* error = nullptr;
    };
    // The encoded word and the raw UTF-8 name must give the same name bytes; the refusals cover
    // header injection through CR or LF, C0, DEL and C1 controls, lists and groups.
    const Case cases[] = {
        { "ann@example.com", { "", "ann@example.com" } },
        { "Ann Example <ann@example.com>", { "Ann Example", "ann@example.com" } },
        { "\"O'Neil, Ann\" <ann@example.com>", { "O'Neil, Ann", "ann@example.com" } },
        { "=?UTF-8?Q?J=C3=B6rg?= <joerg@example.de>", { "J\xc3\xb6rg", "joerg@example.de" } },
        { "J\xc3\xb6rg <joerg@example.de>", { "J\xc3\xb6rg", "joerg@example.de" } },
        { "ann", {}, "the address has no domain" },
        { "ann@", {}, "no address found" },
        { "@example.com", {}, "no address found" },
        { "", {}, "no address found" },
        { "a@example.com, b@example.com", {}, "more than one address" },
        { "Friends: a@example.com;", {}, "a group is not a single mailbox" },
        { "a@example.com\r\nBcc: x@example.com", {}, "it contains a line break or NUL character" },
        { "a@example.com\n", {}, "it contains a line break or NUL character" },
        { "\"a\tb\"@example.com", {}, "it contains a control character" },
        { "a@exam\x7fple.com", {}, "it contains a control character" },
        { "Ann\x01 <a@example.com>", {}, "it contains a control character" },
        { "a\u009fb@example.com", {}, "it contains a control character" },
        // Read in display order, an override or an isolate shows another address or name than the one written.
        { "\u202egnp.exe@b.c", {}, "it contains a bidirectional control or invisible character" },
        { "Ann \u2067Example\u2069 <ann@example.com>", {},
            "it contains a bidirectional control or invisible character" },
        { "ann\u200b@example.com", {}, "it contains a bidirectional control or invisible character" },
        { "\ufeffAnn <ann@example.com>", {}, "it contains a bidirectional control or invisible character" },
        // An encoded word brings them in only once decoded.
        { "=?UTF-8?Q?=E2=80=AEAnn?= <ann@example.com>", {},
            "it contains a bidirectional control or invisible character" },
        { "=?UTF-8?Q?Ann=01?= <ann@example.com>", {}, "it contains a control character" },
        { "\U0001F469\u200d\U0001F4BB Ann <ann@example.com>", { "\U0001F469\u200d\U0001F4BB Ann", "ann@example.com" } },
        // Domains: kept as written (an IDNA form shown decoded); one without an IDNA form is refused.
        { "ann@B\u00fccher.example", { "", "ann@B\u00fccher.example" } },
        { "ann@xn--bcher-kva.example", { "", "ann@b\u00fccher.example" } },
        { "\xc3\xbc@example.com", { "", "\xc3\xbc@example.com" } },
        { "ann@\xe2\x98\x83.net", {}, "the domain is not a valid internationalized domain name" },
    };
    // An ASSERT here ends the whole test at the first failing case, and the streamed text names
    // that case.
    for (const auto& c : cases) {
        auto parsed = parse_mailbox(c.text);
        if (c.error) {
            // Asserting the failure first means error() is read only on a failed result.
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().text(), c.error) << c.text;
            continue;
        }
        // gtest evaluates the streamed message only when the assertion fails, so parsed.error() is
        // called only when parsing did fail.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
        EXPECT_EQ(*parsed, c.mailbox) << c.text;
    }
}

// Baseline draft with two To recipients, one Cc, one Bcc and a plain body; tests copy it and
// change only the fields under test.
OutgoingDraft draft()
{
    OutgoingDraft draft;
    draft.from = { "Sender", "sender@bridge.test" };
    draft.subject = "Quarterly numbers";
    draft.to = { { "Ann", "ann@example.com" }, { "", "bob@example.com" } };
    draft.cc = { { "Carol", "carol@example.org" } };
    draft.bcc = { { "", "hidden@example.net" } };
    draft.text_body = "Hello,\nthe numbers are in.\n";
    return draft;
}

// The header block of a built message (up to its blank line).
std::string header_of(const std::string& data)
{
    // The +1 keeps the newline of the last header line, so searches for "...\n" still match it;
    // with no blank line, npos + 1 wraps to 0 and the result is empty, so every header search then
    // fails.
    return data.substr(0, data.find("\n\n") + 1);
}

TEST(OutgoingMessage, HeadersEnvelopeAndAPlainBody)
{
    auto built = build_outgoing_message(draft());
    ASSERT_TRUE(built) << built.error().text();
    // The envelope sender is the From address alone, without the display name.
    EXPECT_EQ(built->envelope.sender, "sender@bridge.test");
    // Recipients follow To, then Cc, then Bcc order; the Bcc address is in the envelope, so it is
    // still delivered.
    EXPECT_EQ(built->envelope.recipients,
        (std::vector<std::string> { "ann@example.com", "bob@example.com", "carol@example.org", "hidden@example.net" }));
    const auto header = header_of(built->data);
    const auto from = header.find("From: Sender <sender@bridge.test>\n");
    const auto subject = header.find("Subject: Quarterly numbers\n");
    const auto to = header.find("To: Ann <ann@example.com>, bob@example.com\n");
    const auto cc = header.find("Cc: Carol <carol@example.org>\n");
    ASSERT_NE(from, std::string::npos) << header;
    ASSERT_NE(subject, std::string::npos) << header;
    ASSERT_NE(to, std::string::npos) << header;
    ASSERT_NE(cc, std::string::npos) << header;
    // Header lines must come in From, Subject, To, Cc order.
    EXPECT_TRUE(from < subject && subject < to && to < cc) << header;
    // A Bcc recipient must leave no trace in the data: no Bcc header and no occurrence of the
    // address anywhere.
    EXPECT_EQ(header.find("Bcc"), std::string::npos) << header;
    EXPECT_EQ(built->data.find("hidden@example.net"), std::string::npos);
    EXPECT_NE(header.find("\nDate: "), std::string::npos) << header;
    // A Message-ID in the sender's domain.
    EXPECT_TRUE(std::regex_search(header, std::regex("\nMessage-Id: <[A-Za-z0-9.]+@bridge\\.test>\n"))) << header;
    EXPECT_NE(header.find("MIME-Version: 1.0\n"), std::string::npos) << header;
    EXPECT_NE(header.find("Content-Type: text/plain; charset=utf-8\n"), std::string::npos) << header;
    // A draft with only a text body yields one text/plain part and no multipart wrapper.
    EXPECT_EQ(header.find("multipart"), std::string::npos) << header;
    // The body follows the blank line unchanged, with its bare LF line ends kept.
    EXPECT_TRUE(built->data.ends_with("\n\nHello,\nthe numbers are in.\n")) << built->data;
}

// Each case changes subject, text and optional HTML, then checks the transport limits and reads
// the message back.
TEST(OutgoingMessage, ReadsBackAsWhatWasWritten)
{
    struct Case {
        const char* name;
        std::string subject;
        std::string text;
        std::optional<std::string> html;
    };
    const Case cases[] = {
        { "ASCII text", "Plain", "Hello\n", std::nullopt },
        { "text outside ASCII",
            "Gr\xc3\xbc\xc3\x9f"
            "e aus K\xc3\xb6ln",
            "Sch\xc3\xb6nen Tag \xe2\x82\xac\n", std::nullopt },
        { "a line past SMTP's limit", "Long", std::string(2000, 'x') + "\n", std::nullopt },
        { "with an HTML alternative", "Both", "Plain part\n", "<p>Caf\xc3\xa9</p>" },
    };
    for (const auto& c : cases) {
        auto message = draft();
        message.subject = c.subject;
        message.text_body = c.text;
        message.html_body = c.html;
        auto built = build_outgoing_message(message);
        ASSERT_TRUE(built) << c.name << ": " << built.error().text();
        for (char ch : built->data) // nothing needs 8-bit transport
            ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << c.name;
        // Splits the data at each LF: at starts a line and end is its newline, or the data end for
        // a last line without one, so the 2000-character case must have been wrapped by the
        // encoding.
        for (std::size_t at = 0, end = 0; at < built->data.size(); at = end + 1) {
            end = built->data.find('\n', at);
            if (end == std::string::npos)
                end = built->data.size();
            // 998 is SMTP's line limit, without the line end.
            ASSERT_LE(end - at, 998u) << c.name;
        }
        // Only the body is set; the format "both" returns body_text and body_html, which are
        // compared with the draft's inputs.
        FetchResponse fetched;
        fetched.body = built->data;
        auto record = render_read_message(fetched, "both");
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ((*record)["subject"], c.subject) << c.name;
        EXPECT_EQ((*record)["body_text"], c.text) << c.name;
        EXPECT_EQ((*record)["from"][0]["name"], "Sender") << c.name;
        if (c.html) {
            EXPECT_EQ((*record)["body_html"], *c.html) << c.name;
            EXPECT_NE(built->data.find("Content-Type: multipart/alternative"), std::string::npos) << c.name;
            // Inside the alternative, the plain part must come before the HTML part.
            EXPECT_LT(built->data.find("Content-Type: text/plain; charset=utf-8"),
                built->data.find("Content-Type: text/html; charset=utf-8"))
                << c.name;
        }
    }
}

TEST(OutgoingMessage, RefusesWhatItCannotWriteWhole)
{
    struct Case {
        const char* name;
        std::string subject;
        std::string text;
        const char* error;
    };
    // A CR is refused like an LF; the second case shows the Bcc header it would otherwise inject.
    const Case cases[] = {
        { "a line feed in the subject", "one\ntwo", "x", "the subject cannot contain line breaks" },
        { "a carriage return in the subject", "one\rBcc: x@example.com", "x",
            "the subject cannot contain line breaks" },
        { "a NUL in the body", "ok", std::string("a\0b", 3), "a text cannot contain NUL characters" },
    };
    for (const auto& c : cases) {
        auto message = draft();
        message.subject = c.subject;
        message.text_body = c.text;
        auto built = build_outgoing_message(message);
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error().text(), c.error) << c.name;
    }
}

} // namespace
} // namespace zelvo::mail::mime
