/*
 * Tests the IMAP codec without a server. encode_command turns a tag, a command and arguments into
 * pieces split at each literal. parse_imap_response sorts one response, with any literal inlined
 * after its CRLF, into a variant of tagged, status, continuation, search, list, fetch or other.
 * literal_announcement, parse_internal_date and describe_connection_failure are checked on their
 * own. Each test runs a table of cases in a loop and streams the case name or text into every
 * assertion, so a failure names its row.
 */
#include "mail/failure.h"
#include "mail/imap_protocol.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::mail {
namespace {

TEST(ImapCommand, ArgumentsAreQuotedOrSentAsLiterals)
{
    // An empty pieces list marks a case that encode_command must refuse.
    struct Case {
        const char* name;
        std::vector<ImapArg> args;
        std::vector<std::string> pieces; // empty: refused
    };
    // Every piece after the first follows a server continuation, and each piece ends with the next
    // literal's {n} announcement; the 7 is the byte count of that argument, each escape counting
    // as one byte.
    const Case cases[] = {
        { "atoms go as written", { ImapArg::atom("FETCH"), ImapArg::atom("9,7,3"), ImapArg::atom("(UID FLAGS)") },
            { "A1 UID FETCH 9,7,3 (UID FLAGS)\r\n" } },
        { "an empty string is two quotes", { ImapArg::string(""), ImapArg::atom("*") }, { "A1 UID \"\" *\r\n" } },
        { "quotes and backslashes are escaped", { ImapArg::atom("FROM"), ImapArg::string("a\"b\\c") },
            { "A1 UID FROM \"a\\\"b\\\\c\"\r\n" } },
        { "a string outside ASCII goes as a literal after the continuation",
            { ImapArg::atom("SUBJECT"),
                ImapArg::string("Gr\xc3\xbc\xc3\x9f"
                                "e"),
                ImapArg::atom("UNSEEN") },
            { "A1 UID SUBJECT {7}\r\n",
                "Gr\xc3\xbc\xc3\x9f"
                "e UNSEEN\r\n" } },
        { "two literals", { ImapArg::string("\xc3\xa9"), ImapArg::string("\xc3\xa8") },
            { "A1 UID {2}\r\n", "\xc3\xa9 {2}\r\n", "\xc3\xa8\r\n" } },
        { "a line feed is refused", { ImapArg::string("INBOX\nA2 DELETE INBOX") }, {} },
        { "a carriage return is refused", { ImapArg::string("a\rb") }, {} },
        { "a NUL is refused", { ImapArg::string(std::string("a\0b", 3)) }, {} },
    };
    for (const auto& c : cases) {
        // A1 is the tag and UID the command word, so the first piece starts with both, and
        // arguments follow separated by spaces.
        auto encoded = encode_command("A1", "UID", c.args);
        if (c.pieces.empty()) {
            ASSERT_FALSE(encoded) << c.name;
            // A line feed or carriage return would end the command line early and let the rest
            // read as another command, as the INBOX\nA2 DELETE case shows; NUL is refused too, all
            // with one message.
            EXPECT_EQ(encoded.error().text(), "IMAP strings cannot contain line breaks or NUL characters") << c.name;
            continue;
        }
        ASSERT_TRUE(encoded) << c.name << ": " << encoded.error().text();
        EXPECT_EQ(encoded->pieces, c.pieces) << c.name;
    }
}

TEST(ImapResponse, StatusContinuationAndOtherResponses)
{
    struct Case {
        const char* text;
        ImapResponse expected;
    };
    // Status words match in any case, and their text is kept verbatim, brackets included; other
    // untagged names come back upper-cased, without their number. A search list may be empty,
    // 4294967295, the largest 32-bit value, still parses, and the parenthesised MODSEQ suffix is
    // dropped.
    const Case cases[] = {
        { "A7 OK [READ-WRITE] SELECT completed",
            TaggedResponse { "A7", ImapStatus::Ok, "[READ-WRITE] SELECT completed" } },
        { "A7 no Mailbox doesn't exist: Foo", TaggedResponse { "A7", ImapStatus::No, "Mailbox doesn't exist: Foo" } },
        { "A7 BAD", TaggedResponse { "A7", ImapStatus::Bad, "" } },
        { "* OK [CAPABILITY IMAP4rev1 LITERAL+] Dovecot ready.",
            StatusResponse { ImapStatus::Ok, "[CAPABILITY IMAP4rev1 LITERAL+] Dovecot ready." } },
        { "* PREAUTH welcome", StatusResponse { ImapStatus::PreAuth, "welcome" } },
        { "* BYE Logging out", StatusResponse { ImapStatus::Bye, "Logging out" } },
        { "+ Ready for literal data", ContinuationRequest { "Ready for literal data" } },
        { "+", ContinuationRequest { "" } },
        { "* 23 EXISTS", OtherResponse { "EXISTS" } },
        { "* 3 expunge", OtherResponse { "EXPUNGE" } },
        { "* FLAGS (\\Answered \\Seen)", OtherResponse { "FLAGS" } },
        { "* CAPABILITY IMAP4rev1", OtherResponse { "CAPABILITY" } },
        { "* SEARCH", SearchResponse {} },
        { "* SEARCH 2 84 882", SearchResponse { { 2, 84, 882 } } },
        { "* SEARCH 4294967295 (MODSEQ 917162500)", SearchResponse { { 4294967295u } } },
    };
    for (const auto& c : cases) {
        auto parsed = parse_imap_response(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
        // The variant index is asserted first, so each branch below can read the expected value
        // with std::get without it throwing.
        ASSERT_EQ(parsed->index(), c.expected.index()) << c.text;
        if (auto* tagged = std::get_if<TaggedResponse>(&*parsed)) {
            const auto& want = std::get<TaggedResponse>(c.expected);
            EXPECT_EQ(tagged->tag, want.tag) << c.text;
            EXPECT_EQ(tagged->status, want.status) << c.text;
            EXPECT_EQ(tagged->text, want.text) << c.text;
        } else if (auto* status = std::get_if<StatusResponse>(&*parsed)) {
            EXPECT_EQ(status->status, std::get<StatusResponse>(c.expected).status) << c.text;
            EXPECT_EQ(status->text, std::get<StatusResponse>(c.expected).text) << c.text;
        } else if (auto* continuation = std::get_if<ContinuationRequest>(&*parsed)) {
            EXPECT_EQ(continuation->text, std::get<ContinuationRequest>(c.expected).text) << c.text;
        } else if (auto* other = std::get_if<OtherResponse>(&*parsed)) {
            EXPECT_EQ(other->name, std::get<OtherResponse>(c.expected).name) << c.text;
        } else if (auto* search = std::get_if<SearchResponse>(&*parsed)) {
            EXPECT_EQ(search->numbers, std::get<SearchResponse>(c.expected).numbers) << c.text;
        }
    }
}

TEST(ImapResponse, ListEntries)
{
    struct Case {
        std::string text;
        ListEntry expected;
    };
    // NIL as the delimiter gives an empty optional, quoted names lose their escapes, and the
    // literal name counts 9 bytes: K, two escape bytes, ln, a space and three for the quoted x.
    const Case cases[] = {
        { "* LIST (\\Noselect \\HasChildren) \".\" Parent", { { "\\Noselect", "\\HasChildren" }, ".", "Parent" } },
        { "* LIST (\\HasNoChildren) \"/\" \"INBOX/Sent Items\"", { { "\\HasNoChildren" }, "/", "INBOX/Sent Items" } },
        { "* LIST () NIL INBOX", { {}, std::nullopt, "INBOX" } },
        { "* LIST (\\HasNoChildren) \".\" \"a \\\"quoted\\\" \\\\ name\"",
            { { "\\HasNoChildren" }, ".", "a \"quoted\" \\ name" } },
        // A name in modified UTF-7 stays as the server wrote it, so it can be sent back unchanged.
        { "* LIST (\\HasNoChildren) \".\" Entw&APw-rfe", { { "\\HasNoChildren" }, ".", "Entw&APw-rfe" } },
        { "* LIST (\\HasNoChildren) \".\" {9}\r\nK\xc3\xb6ln \"x\"",
            { { "\\HasNoChildren" }, ".", "K\xc3\xb6ln \"x\"" } },
        { "* LIST (\\Subscribed \\NonExistent) \".\" Gone", { { "\\Subscribed", "\\NonExistent" }, ".", "Gone" } },
    };
    for (const auto& c : cases) {
        auto parsed = parse_imap_response(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
        // A LIST line must parse to a ListEntry, which is compared whole by equality.
        auto* entry = std::get_if<ListEntry>(&*parsed);
        ASSERT_NE(entry, nullptr) << c.text;
        EXPECT_EQ(*entry, c.expected) << c.text;
    }
}

TEST(ImapResponse, FetchItems)
{
    const std::string header = "From: a@b.c\r\nSubject: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string text;
        FetchResponse expected;
    };
    // The INTERNALDATE offset +0100 is stored as 60 minutes next to the epoch seconds.
    FetchResponse summary;
    summary.sequence = 12;
    summary.uid = 4827;
    summary.size = 44827;
    summary.flags = { "\\Seen", "$Label1" };
    summary.internal_date = InternalDate { 1709644029, 60 };
    summary.header = header;

    // flags is set to an empty list rather than left unset, because the response carries FLAGS ();
    // the literal {19} counts Subject: hi (11), two CRLFs (4) and body (4).
    FetchResponse partial;
    partial.sequence = 1;
    partial.uid = 9;
    partial.flags = {};
    partial.body = "Subject: hi\r\n\r\nbody";

    // A NIL header leaves header unset, as are flags, size and date, since the response names none
    // of them.
    FetchResponse nil_header;
    nil_header.sequence = 3;
    nil_header.uid = 5;

    // Only UID and FLAGS are kept; MODSEQ, the labels list, a header-fields literal and the nested
    // BODYSTRUCTURE must be stepped over, literal bytes and nested lists included.
    FetchResponse extras;
    extras.sequence = 4;
    extras.uid = 6;
    extras.flags = { "\\Recent" };

    const Case cases[] = {
        { "a summary with a literal header",
            "* 12 FETCH (UID 4827 FLAGS (\\Seen $Label1) RFC822.SIZE 44827 INTERNALDATE \"05-Mar-2024 14:07:09 +0100\" "
            "BODY[HEADER] {"
                + std::to_string(header.size()) + "}\r\n" + header + ")",
            summary },
        { "a partial body with its origin", "* 1 fetch (uid 9 FLAGS () BODY[]<0> {19}\r\nSubject: hi\r\n\r\nbody)",
            partial },
        { "a NIL header", "* 3 FETCH (UID 5 BODY[HEADER] NIL)", nil_header },
        { "items this client does not ask for are read and dropped",
            "* 4 FETCH (MODSEQ (12345) UID 6 X-GM-LABELS (\"a b\" c) BODY[HEADER.FIELDS (FROM TO)] {2}\r\nab "
            "FLAGS (\\Recent) BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 4 1))",
            extras },
    };
    for (const auto& c : cases) {
        auto parsed = parse_imap_response(c.text);
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().text();
        auto* fetch = std::get_if<FetchResponse>(&*parsed);
        ASSERT_NE(fetch, nullptr) << c.name;
        EXPECT_EQ(*fetch, c.expected) << c.name;
    }
}

TEST(ImapResponse, MalformedResponsesAreRefused)
{
    // Each line breaks one rule: missing parts, an unknown status or a tagged BYE, unbalanced
    // parentheses, a missing name, a non-number or 4294967296 (one past 32 bits), an item without
    // its value, flags outside parentheses, an impossible date, a literal shorter than announced,
    // an unterminated string or list, or text after the closing parenthesis.
    const std::string cases[] = {
        "",
        "*",
        "A1",
        "A1 MAYBE done",
        "A1 BYE",
        "* LIST (\\Noselect \".\" Parent",
        "* LIST (\\Noselect) \".\"",
        "* SEARCH 1 two",
        "* SEARCH 4294967296",
        "* 1 FETCH (UID)",
        "* 1 FETCH (UID x)",
        "* 1 FETCH (UID 4294967296)",
        "* 1 FETCH (FLAGS \\Seen)",
        "* 1 FETCH (INTERNALDATE \"31-Feb-2024 00:00:00 +0000\")",
        "* 1 FETCH (BODY[] {10}\r\nshort)",
        "* 1 FETCH (BODY[] \"unterminated)",
        "* 1 FETCH (UID 1",
        "* 1 FETCH (UID 1) trailing",
    };
    for (const auto& text : cases) {
        auto parsed = parse_imap_response(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().text(), "could not parse the server's response") << text;
    }
}

TEST(ImapResponse, LiteralAnnouncements)
{
    struct Case {
        const char* line;
        std::optional<std::uint64_t> size;
    };
    // The size comes from a {n} at the end of the line, also written {n+} or ~{n}; a count too
    // large for 64 bits saturates at the maximum instead of wrapping, and an empty or non-numeric
    // count gives no literal.
    const Case cases[] = {
        { "* 1 FETCH (BODY[]<0> {1048576}", 1048576 },
        { "* LIST () \".\" {12+}", 12 },
        { "* 1 FETCH (BINARY[] ~{3}", 3 },
        { "* 1 FETCH (BODY[] {99999999999999999999999}", std::numeric_limits<std::uint64_t>::max() },
        { "* OK done", std::nullopt },
        { "* OK {}", std::nullopt },
        { "* OK {1x}", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(literal_announcement(c.line), c.size) << c.line;
}

TEST(ImapResponse, InternalDates)
{
    struct Case {
        const char* text;
        std::optional<InternalDate> expected;
    };
    // The offset is kept in minutes, -0430 being -(4*60+30) = -270, and the first three rows name
    // the same instant. Day 4294967301 is 2^32 + 5 and would wrap to day 5 if read into 32 bits,
    // so it must be refused. A leap day parses, day 30 of that month does not, and hour 24, a
    // missing zone and a two-digit zone are refused.
    const Case cases[] = {
        { "05-Mar-2024 14:07:09 +0100", InternalDate { 1709644029, 60 } },
        { " 5-Mar-2024 13:07:09 +0000", InternalDate { 1709644029, 0 } },
        { "5-mar-2024 08:37:09 -0430", InternalDate { 1709644029, -270 } },
        { "29-Feb-2024 00:00:00 +0000", InternalDate { 1709164800, 0 } },
        { "30-Feb-2024 00:00:00 +0000", std::nullopt },
        { "4294967301-Mar-2024 00:00:00 +0000", std::nullopt },
        { "05-Mrz-2024 14:07:09 +0100", std::nullopt },
        { "05-Mar-2024 14:07:09", std::nullopt },
        { "05-Mar-2024 24:00:00 +0000", std::nullopt },
        { "05-Mar-2024 14:07:09 +01", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_internal_date(c.text), c.expected) << c.text;
}

TEST(ConnectionFailure, RefusedConnectionsGetTheirOwnSentence)
{
    struct Case {
        const char* label;
        const char* error;
        const char* expected;
    };
    // An error containing connection refused, in any letter case and anywhere in the text, gets
    // the fixed refused sentence; any other error is prefixed with its label and connection
    // failed.
    const Case cases[] = {
        { "IMAP", "Connection refused",
            "IMAP connection was refused. Make sure Korvan Mail Bridge is running and the displayed port is correct." },
        { "SMTP", "os error 111: CONNECTION REFUSED by peer",
            "SMTP connection was refused. Make sure Korvan Mail Bridge is running and the displayed port is correct." },
        { "IMAP login", "the server answered NO: [AUTHENTICATIONFAILED] Authentication failed.",
            "IMAP login connection failed: the server answered NO: [AUTHENTICATIONFAILED] Authentication failed." },
        { "IMAP TLS", "Connection Reset", "IMAP TLS connection failed: Connection Reset" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_connection_failure(c.label, c.error), c.expected) << c.error;
}

} // namespace
} // namespace zelvo::mail
