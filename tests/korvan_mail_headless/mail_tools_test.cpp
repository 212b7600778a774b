// The mail tools through zelvo-headless's "invoke_tool" against the test mail bridge: a user's Maildir seeded with
// chosen received times, read through list_mailboxes, list_messages, search_messages and read_message, and mail
// sent through send_email, as the page calls them.

#include "korvan_mail_headless/mail_home.h"
#include "support/free_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace zelvo {
namespace {

using namespace test::mail_headless;
using core::Json;
using std::chrono::days;
using std::chrono::system_clock;

// Tests the mail connector's tools by sending invoke_tool commands to a headless program connected
// to the test mail bridge. Each case seeds a fresh bridge user's Maildir with messages whose
// received times are offsets from one instant, then connects and compares the JSON replies. The
// cases that test approval listen for tool:approval_request events, and they wait for either the
// call's own reply or a prompt, so an unexpected prompt shows up as a failed check rather than a
// hang. Send cases check what the bridge recorded for each recipient: envelope commands,
// recipients and the raw DATA text.
Json invoke(const std::string& tool, Json input)
{
    // The input is moved into the command's args as they stand, so any argument checks are made by
    // the connector, never here.
    return command(
        "invoke_tool", { { "connectorId", "korvan_mail" }, { "toolName", tool }, { "input", std::move(input) } });
}

std::string message(const std::string& subject, const std::string& body, const std::string& extra = "")
{
    // Lines end in CRLF, and extra is inserted after the fixed headers, so it must end with its
    // own CRLF. The Date header is fixed, so the "date" that list_messages reports never depends
    // on the received time given when seeding. Hashing the subject gives each distinct subject its
    // own Message-ID within a run.
    return "From: Ann Example <ann@example.com>\r\nTo: me@bridge.test\r\nSubject: " + subject
        + "\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\nMessage-ID: <"
        + std::to_string(std::hash<std::string> {}(subject)) + "@example.com>\r\n" + extra + "\r\n" + body;
}

Json subjects(const Json& listing)
{
    // Keeps the reply's order, so comparing against a literal array also checks the newest-first
    // ordering.
    Json names = Json::array();
    for (const auto& record : listing["ok"]["messages"])
        names.push_back(record["subject"]);
    return names;
}

bool seen(const Json& summary)
{
    // An empty or absent flags list yields false, the same as an unread message.
    for (const auto& flag : summary["flags"])
        if (flag == "Seen")
            return true;
    return false;
}

// A connected program, its user's mailbox seeded by the case.
struct MailTools : ::testing::Test {
    // Each test gets a new bridge user, so no mail carries over between cases.
    std::string user = bridge().add_user("tools", kPassword);
    MailHome t;
    // Taken once, so every seeded offset in a case counts from the same instant.
    system_clock::time_point now = system_clock::now();

    // The bridge user logs in by address, which is also the sender of its mail.
    std::string address = user + "@bridge.test";

    // Cases seed the mailbox first and call this afterwards.
    void connect()
    {
        t.start();
        auto connected = t.connect(credentials(address, kPassword));
        // A fatal assertion here returns only from connect, not from the test that called it.
        ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    }
    // Waits for the reply with this call's id; an approval prompt in between is not answered here.
    Json call(const std::string& tool, Json input = Json::object()) { return t.program->call(invoke(tool, input)); }
};

TEST_F(MailTools, ListAndSearchFindTheSeededMessagesNewestFirst)
{
    // The list below must show these two folders beside INBOX.
    bridge().create_folder(user, "Parent.Child");
    bridge().create_folder(user, "Archive");
    bridge().seed_message(user, "", message("Quarterly plan", "Please read the plan.\r\n"), now - days(2));
    // The subject is an RFC 2047 encoded word; the listing and the non-ASCII search expect its
    // decoded text.
    bridge().seed_message(
        user, "", message("=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "Bis bald\r\n"), now - days(5), true);
    // A double quote and a backslash in the subject exercise how search values are quoted.
    bridge().seed_message(user, "", message("say \"hi\" \\ bye", "quoted\r\n"), now - days(10));
    bridge().seed_message(user, "", message("Old news", "from long ago\r\n"), now - days(40));
    connect();

    auto mailboxes = call("list_mailboxes");
    ASSERT_TRUE(mailboxes.contains("ok")) << mailboxes.dump();
    std::vector<std::string> names = mailboxes["ok"]["mailboxes"];
    // The order of mailboxes is not checked, only the set.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string> { "Archive", "INBOX", "Parent.Child" })) << mailboxes.dump();

    // Defaults: INBOX, the last 30 days, newest first.
    auto listed = call("list_messages");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(listed["ok"]["mailbox"], "INBOX");
    // The default 30-day window drops the 40-day message, leaving the 2-, 5- and 10-day ones in
    // that order.
    EXPECT_EQ(subjects(listed), (Json { "Quarterly plan", "Grüße aus Köln", "say \"hi\" \\ bye" }));
    const Json& first = listed["ok"]["messages"][0];
    EXPECT_EQ(first["from"], (Json::array({ { { "address", "ann@example.com" }, { "name", "Ann Example" } } })));
    EXPECT_EQ(first["date"], "2024-03-05T14:07:09+01:00");
    EXPECT_FALSE(seen(first));
    EXPECT_TRUE(seen(listed["ok"]["messages"][1]));
    // With 50 days all four fit the window; limit 1 keeps the newest, and without a limit all 4
    // come back.
    EXPECT_EQ(subjects(call("list_messages", { { "days", 50 }, { "limit", 1 } })), (Json { "Quarterly plan" }));
    EXPECT_EQ(subjects(call("list_messages", { { "days", 50 } })).size(), 4u);

    struct Case {
        const char* name;
        Json input;
        Json subjects;
    };
    // "everything" returns the 40-day message too, so search applies no 30-day default the way
    // list_messages does. "unread only" drops the seen 5-day message.
    const Case cases[] = {
        { "everything", Json::object(), { "Quarterly plan", "Grüße aus Köln", "say \"hi\" \\ bye", "Old news" } },
        { "a quote and a backslash", { { "subject", "\"hi\" \\" } }, { "say \"hi\" \\ bye" } },
        { "non-ASCII", { { "subject", "Grüße" } }, { "Grüße aus Köln" } },
        { "body text", { { "text", "long ago" } }, { "Old news" } },
        { "unread only", { { "unread", true }, { "from", "ann@" } },
            { "Quarterly plan", "say \"hi\" \\ bye", "Old news" } },
        { "a window of days", { { "since", "2000-01-01" }, { "before", "2999-01-01" }, { "subject", "plan" } },
            { "Quarterly plan" } },
        { "nothing", { { "to", "nobody-here" } }, Json::array() },
    };
    for (const auto& c : cases) {
        auto found = call("search_messages", c.input);
        ASSERT_TRUE(found.contains("ok")) << c.name << ": " << found.dump();
        EXPECT_EQ(subjects(found), c.subjects) << c.name;
    }

    // "Parent" exists only as the prefix of Parent.Child, not as a mailbox, so selecting it fails.
    auto missing = call("search_messages", { { "mailbox", "Parent" } });
    EXPECT_TRUE(error_of(missing).starts_with("execution failed: could not select mailbox: ")) << missing.dump();
    t.stop();
}

TEST_F(MailTools, ALimitKeepsTheHighestUidsOfALargeResult)
{
    // 60 messages one minute apart, 3 days back, all inside any window.
    const auto base = now - days(3);
    for (int i = 0; i < 60; ++i)
        bridge().seed_message(
            user, "", message(fmt::format("number {:02}", i), "x\r\n"), base + std::chrono::minutes(i));
    connect();
    auto found = call("search_messages", { { "subject", "number" } });
    ASSERT_TRUE(found.contains("ok")) << found.dump();
    Json expected = Json::array();
    // The search brings back 20 of the 60 matches, i from 59 down to 40, which assumes UIDs rise
    // in seeding order.
    for (int i = 59; i >= 40; --i)
        expected.push_back(fmt::format("number {:02}", i));
    EXPECT_EQ(subjects(found), expected);
    t.stop();
}

TEST_F(MailTools, ReadRendersTheMessageAndLeavesItUnread)
{
    // The HTML-only part checks that the text rendering drops tags and turns &amp; into &.
    bridge().seed_message(user, "",
        message("Report", "<p>Hello <b>you</b> &amp; all</p>", "MIME-Version: 1.0\r\nContent-Type: text/html\r\n"),
        now - days(1));
    connect();
    auto listed = call("list_messages");
    ASSERT_EQ(listed["ok"]["messages"].size(), 1u) << listed.dump();
    // The UID is taken from the listing, because the bridge assigns it.
    const auto uid = listed["ok"]["messages"][0]["uid"].get<std::uint32_t>();

    auto text = call("read_message", { { "uid", uid } });
    ASSERT_TRUE(text.contains("ok")) << text.dump();
    EXPECT_EQ(text["ok"]["format"], "text");
    EXPECT_EQ(text["ok"]["body"], "Hello you & all\n");
    // "both" returns the HTML untouched in body_html, entities included.
    auto both = call("read_message", { { "uid", uid }, { "format", "both" }, { "mailbox", "INBOX" } });
    ASSERT_TRUE(both.contains("ok")) << both.dump();
    EXPECT_EQ(both["ok"]["body_html"], "<p>Hello <b>you</b> &amp; all</p>");

    // BODY.PEEK: reading marked nothing as seen.
    EXPECT_FALSE(seen(call("list_messages")["ok"]["messages"][0]));
    // No message has this UID, so the lookup fails.
    EXPECT_EQ(error_of(call("read_message", { { "uid", uid + 100 } })),
        "execution failed: message not found or could not be parsed");
    t.stop();
}

// Without settings the registry answers for the connector; once connected, bad arguments are refused before the
// bridge is asked.
TEST_F(MailTools, ArgumentsAreCheckedBeforeTheBridgeIsAsked)
{
    struct Case {
        const char* tool;
        Json input;
        const char* error; // after "invalid input: "
    };
    // limit 0 and days 0 come together, but only the limit error is expected, so limit is checked
    // first.
    const Case cases[] = {
        { "list_messages", { { "limit", 0 }, { "days", 0 } }, "limit must be between 1 and 50" },
        { "list_messages", { { "days", 366 } }, "days must be between 1 and 365" },
        { "search_messages", { { "subject", "a\nb" } }, "search values cannot contain line breaks" },
        { "search_messages", { { "since", "2024-02-30" } }, "dates must use YYYY-MM-DD" },
        { "read_message", { { "uid", 4294967296 } }, "uid must be a positive integer" },
        { "read_message", { { "uid", 1 }, { "format", "HTML" } }, "unsupported message format: HTML" },
    };
    // Started but never connected: the answer comes from the registry, before any argument check.
    t.start();
    EXPECT_EQ(error_of(call("list_mailboxes")), "connector is not ready: Not connected");
    t.stop();
    // connect starts the program again after the stop above.
    connect();
    for (const auto& c : cases)
        EXPECT_EQ(error_of(call(c.tool, c.input)), std::string("invalid input: ") + c.error)
            << c.tool << " " << c.input.dump();
    t.stop();
}

// A name the connector does not have (tool names are exact, so another case is another name) is answered at
// once, without asking the user to approve a call that could only fail.
TEST_F(MailTools, AToolItDoesNotHaveIsRefusedWithoutAPrompt)
{
    connect();
    auto& program = *t.program;
    // Approval events must be listened for, or a prompt would never reach the test and the wait
    // below could not tell it apart from the reply.
    auto listened = program.call(command("core.event.listen", { { "event", "tool:approval_request" } }));
    ASSERT_TRUE(listened.contains("ok")) << listened.dump();
    // Each name differs from a real tool: wrong case, a near name, or empty.
    for (const std::string name : { "List_Mailboxes", "send_mail", "" }) {
        const int id = program.send(invoke(name, Json::object()));
        // Takes whichever comes first; a prompt here fails the error check instead of blocking.
        auto answer = program.next([&](const Json& line) {
            return (line.contains("id") && line["id"] == id) || line.value("event", "") == "tool:approval_request";
        });
        EXPECT_EQ(error_of(answer), "unknown tool: " + name) << answer.dump();
    }
    t.stop();
}

// Approves the next prompt of the page's program, which must be one for `tool`.
void approve_prompt(test::Program& program, const std::string& tool)
{
    // Waits for the next prompt event only. The caller collects the call's reply afterwards with
    // reply_to.
    auto request = program.next_event("tool:approval_request")["payload"];
    EXPECT_EQ(request["tool_name"], tool) << request.dump();
    // always false approves this one call, so later calls still prompt.
    program.send(command("respond_tool_approval",
        { { "requestId", request["request_id"] }, { "approved", true }, { "always", false } }));
}

TEST_F(MailTools, SendDeliversWhatWasWrittenAndAsksOnceMailWasRead)
{
    // Real bridge users, so cc and bcc deliveries can be counted.
    const std::string copy = bridge().add_user("cc", kPassword) + "@bridge.test";
    const std::string hidden = bridge().add_user("bcc", kPassword) + "@bridge.test";
    connect();
    auto& program = *t.program;
    auto listened = program.call(command("core.event.listen", { { "event", "tool:approval_request" } }));
    ASSERT_TRUE(listened.contains("ok")) << listened.dump();

    // Nothing read yet: the send runs without a prompt.
    const Json input = {
        { "to", { "Me Myself <" + address + ">" } },
        { "cc", { copy } },
        { "bcc", { hidden } },
        { "subject", "Round trip" },
        { "body", "line one\nline two\n.\nlast" },
    };
    // No mail has been read yet in this session, so a prompt here would fail the check on "ok".
    const int first = program.send(invoke("send_email", input));
    auto sent = program.next([&](const Json& line) {
        return (line.contains("id") && line["id"] == first) || line.value("event", "") == "tool:approval_request";
    });
    ASSERT_EQ(sent["ok"], (Json { { "sent", true } })) << sent.dump();

    // Exactly one delivery for the bcc user, from this send.
    auto records = bridge().records_for(hidden);
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record.mail_from, address);
    // The envelope lists to, cc and bcc in that order, bcc included, while the headers must not
    // show it.
    EXPECT_EQ(record.rcpt_to, (std::vector<std::string> { address, copy, hidden }));
    EXPECT_EQ(record.data.find("Bcc:"), std::string::npos) << record.data;
    EXPECT_EQ(record.data.find(hidden), std::string::npos) << record.data;
    EXPECT_NE(record.data.find("To: Me Myself <" + address + ">\r\n"), std::string::npos) << record.data;
    // The body's bare LFs went out as CRLF, and the line holding only a dot arrived unchanged.
    EXPECT_NE(record.data.find("\r\n\r\nline one\r\nline two\r\n.\r\nlast"), std::string::npos) << record.data;
    // Every LF in the DATA text must follow a CR.
    for (std::size_t at = record.data.find('\n'); at != std::string::npos; at = record.data.find('\n', at + 1))
        ASSERT_EQ(record.data[at - 1], '\r') << "a bare LF at " << at;

    // It arrived: listed, then read; after the read a send asks first.
    auto listed = call("search_messages", { { "subject", "Round trip" } });
    ASSERT_EQ(listed["ok"]["messages"].size(), 1u) << listed.dump();
    const Json& summary = listed["ok"]["messages"][0];
    EXPECT_EQ(summary["to"], (Json::array({ { { "address", address }, { "name", "Me Myself" } } })));
    auto read = call("read_message", { { "uid", summary["uid"] } });
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    // Read back, the body keeps CRLF and ends with a CRLF.
    EXPECT_EQ(read["ok"]["body"], "line one\r\nline two\r\n.\r\nlast\r\n");

    // A message has been read by now, so this send must ask first.
    const int second
        = program.send(invoke("send_email", { { "to", { copy } }, { "subject", "Again" }, { "body", "b" } }));
    approve_prompt(program, "send_email");
    EXPECT_EQ(program.reply_to(second)["ok"], (Json { { "sent", true } }));
    // Two deliveries to copy: as cc in the first send and as to in this one.
    EXPECT_EQ(bridge().records_for(copy).size(), 2u);
    t.stop();
}

TEST_F(MailTools, SendRefusesBadInputBeforeConnecting)
{
    struct Case {
        const char* name;
        Json input;
        std::string error; // after "invalid input: "
    };
    // A valid to list, so each case fails on the field it targets.
    const Json to = Json::array({ "someone@example.com" });
    const Case cases[] = {
        { "no subject", { { "to", 5 }, { "body", "b" } }, "subject is required" },
        { "an empty subject", { { "subject", "" }, { "body", "b" }, { "to", to } }, "subject is required" },
        { "a line break in the subject", { { "subject", "a\r\nBcc: x@y.z" }, { "body", "b" }, { "to", to } },
            "subject cannot contain line breaks" },
        { "no body", { { "subject", "s" }, { "to", to } }, "body is required" },
        { "a long body", { { "subject", "s" }, { "body", std::string(100001, 'b') }, { "to", to } },
            "plain-text body exceeds the 100000 character limit" },
        { "a long HTML body",
            { { "subject", "s" }, { "body", "b" }, { "html_body", std::string(250001, 'h') }, { "to", to } },
            "HTML body exceeds the 250000 character limit" },
        { "to as a string", { { "subject", "s" }, { "body", "b" }, { "to", "a@b.c" } },
            "to requires at least one address" },
        { "to empty", { { "subject", "s" }, { "body", "b" }, { "to", Json::array() } },
            "to requires at least one address" },
        { "a number in to", { { "subject", "s" }, { "body", "b" }, { "to", { 5 } } }, "to entries must be strings" },
        { "no domain", { { "subject", "s" }, { "body", "b" }, { "to", { "someone" } } }, "invalid to address: " },
        { "a line break in bcc", { { "subject", "s" }, { "body", "b" }, { "to", to }, { "bcc", { "a@b.c\r\nx" } } },
            "invalid bcc address: " },
        // Control characters: a TAB inside quotes would reach RCPT TO; a DEL in the domain cut the address short.
        { "a tab in a quoted local part", { { "subject", "s" }, { "body", "b" }, { "to", { "\"a\tb\"@example.com" } } },
            "invalid to address: it contains a control character" },
        { "a DEL in a domain", { { "subject", "s" }, { "body", "b" }, { "to", to }, { "cc", { "a@exam\x7fple.com" } } },
            "invalid cc address: it contains a control character" },
        { "a C1 control",
            { { "subject", "s" }, { "body", "b" }, { "to", to }, { "bcc", { "a\xc2\x85z@example.com" } } },
            "invalid bcc address: it contains a control character" },
        { "a domain without an IDNA form",
            { { "subject", "s" }, { "body", "b" }, { "to", { "ann@\xe2\x98\x83.net" } } },
            "invalid to address: the domain is not a valid internationalized domain name" },
    };
    // Connected, so the refusals below come from the tool's own checks.
    connect();
    for (const auto& c : cases) {
        const std::string error = error_of(call("send_email", c.input));
        const std::string expected = "invalid input: " + c.error;
        // A trailing space marks a prefix; the connector's reason must follow it.
        if (c.error.ends_with(' '))
            EXPECT_TRUE(error.starts_with(expected) && error.size() > expected.size()) << c.name << ": " << error;
        else
            EXPECT_EQ(error, expected) << c.name;
    }
    // A body of exactly 100,000 characters in more bytes than that goes out; cc as a string is ignored.
    std::string body(50000, 'b');
    for (int i = 0; i < 50000; ++i)
        body += "\xc3\xa9";
    // A cc given as a string is ignored, while the same for to is refused above.
    Json accepted = { { "subject", "s" }, { "body", body }, { "to", to }, { "cc", "x@y.z" } };
    EXPECT_EQ(call("send_email", accepted)["ok"], (Json { { "sent", true } }));
    t.stop();
}

// An address or display name that reads as another once shown (an override, an isolate, a mark, a zero width space,
// a character that shows as nothing) is refused, and nothing reaches the bridge. Where the characters count as hidden
// text the user is asked first, and told why; a yes still sends nothing.
TEST_F(MailTools, SendRefusesAddressesThatReadAsAnother)
{
    struct Case {
        const char* name;
        const char* list;
        std::string entry;
        bool asks; // the characters are hidden text, for which every call asks
    };
    const Case cases[] = {
        // Shown in display order, this reads "exe.png@b.c".
        { "a right-to-left override", "to", "\u202egnp.exe@b.c", true },
        { "isolates in a display name", "cc", "Bank \u2067Support\u2069 <a@b.c>", true },
        { "a zero width space", "bcc", "ad\u200bmin@example.com", true },
        { "a right-to-left mark", "to", "ann\u200f@example.com", false },
        // Shown, this reads "456-123@example.com".
        { "an Arabic letter mark", "to", "\u061c123-456@example.com", true },
        { "a Hangul filler in a display name", "cc", "Ann\u3164 <a@b.c>", true },
        { "a Khmer inherent vowel", "bcc", "ad\u17b4min@example.com", false },
    };
    connect();
    auto& program = *t.program;
    // Listening makes any prompt visible as an event.
    auto listened = program.call(command("core.event.listen", { { "event", "tool:approval_request" } }));
    ASSERT_TRUE(listened.contains("ok")) << listened.dump();
    // Deliveries to the user so far, so the last check can show this loop added none.
    const auto delivered = bridge().records_for(address).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // to always holds the user's own address, so every refusal comes from the one entry added.
        Json input = { { "subject", c.name }, { "body", "b" }, { "to", { address } } };
        // For cc and bcc the key is absent; push_back on the null value it creates makes it an
        // array.
        input[c.list].push_back(c.entry);
        const int id = program.send(invoke("send_email", input));
        auto line = program.next([&](const Json& line) {
            return (line.contains("id") && line["id"] == id) || line.value("event", "") == "tool:approval_request";
        });
        // A prompt must appear exactly for the cases marked asks.
        EXPECT_EQ(line.contains("event"), c.asks) << line.dump();
        if (line.contains("event")) {
            const Json& request = line["payload"];
            // The prompt gives hidden_text as its reason.
            EXPECT_EQ(request["reason"]["kind"], "hidden_text") << request.dump();
            program.send(command("respond_tool_approval",
                { { "requestId", request["request_id"] }, { "approved", true }, { "always", false } }));
            // After the approval the call's own reply is awaited.
            line = program.reply_to(id);
        }
        // Approved or not, the send is refused with the same text.
        EXPECT_EQ(error_of(line),
            "invalid input: invalid " + std::string(c.list)
                + " address: it contains a bidirectional control or invisible character");
    }
    // None of the cases delivered anything.
    EXPECT_EQ(bridge().records_for(address).size(), delivered);
    t.stop();
}

// The envelope names each domain in its IDNA form, as the headers do; a local part outside ASCII goes out with
// SMTPUTF8 where the server offers it and is refused before MAIL where it does not.
TEST_F(MailTools, SendUsesIdnaDomainsAndSmtpUtf8OnlyWhereALocalPartNeedsIt)
{
    struct Case {
        const char* name;
        std::string recipient; // as the model writes it, sent beside the user's own address
        bool ascii_only_server;
        std::string outcome; // the RCPT TO line for the recipient, else the error of the send
        std::string header_address = ""; // the recipient as the To header carries it
        bool smtp_utf8 = false;
    };
    const Case cases[] = {
        { "a Unicode domain", "Ann <ann@B\u00fccher.example>", false, "RCPT TO:<ann@xn--bcher-kva.example>",
            "Ann <ann@xn--bcher-kva.example>" },
        { "a domain written in IDNA", "ann@xn--bcher-kva.example", false, "RCPT TO:<ann@xn--bcher-kva.example>",
            "ann@xn--bcher-kva.example" },
        { "a Unicode domain without SMTPUTF8", "ann@b\u00fccher.example", true, "RCPT TO:<ann@xn--bcher-kva.example>",
            "ann@xn--bcher-kva.example" },
        { "a Unicode local part", "j\xc3\xb6rg@b\u00fccher.example", false,
            "RCPT TO:<j\xc3\xb6rg@xn--bcher-kva.example>", "j\xc3\xb6rg@xn--bcher-kva.example", true },
        { "a Unicode local part without SMTPUTF8", "j\xc3\xb6rg@bridge.test", true,
            "could not reach SMTP connection failed: the address <j\xc3\xb6rg@bridge.test> has a local part outside "
            "ASCII, which needs SMTPUTF8, and the server does not offer it" },
    };
    t.start();
    Json settings = credentials(address, kPassword);
    // A copy of the settings pointed at the bridge's port that does not offer SMTPUTF8.
    Json ascii_only = settings;
    ascii_only["smtp_port"] = bridge().smtp_ascii_only_port();
    // Tracks the server in use, so the program reconnects only when a case needs the other one.
    bool on_ascii_only = false;
    ASSERT_TRUE(t.connect(settings).contains("ok"));
    for (const auto& c : cases) {
        if (c.ascii_only_server != on_ascii_only) {
            ASSERT_TRUE(t.connect(c.ascii_only_server ? ascii_only : settings).contains("ok")) << c.name;
            on_ascii_only = c.ascii_only_server;
        }
        // The user's own address is in every send, so its record count shows whether this send
        // went out.
        const auto before = bridge().records_for(address).size();
        auto sent = call("send_email", { { "to", { address, c.recipient } }, { "subject", c.name }, { "body", "b" } });
        const auto records = bridge().records_for(address);
        // An outcome not starting with RCPT TO is the expected error, and then nothing may be
        // delivered.
        if (!c.outcome.starts_with("RCPT TO:")) {
            EXPECT_EQ(error_of(sent), c.outcome) << c.name;
            EXPECT_EQ(records.size(), before) << c.name;
            continue;
        }
        ASSERT_EQ(sent["ok"], (Json { { "sent", true } })) << c.name << ": " << sent.dump();
        ASSERT_EQ(records.size(), before + 1) << c.name;
        const auto& record = records.back();
        // SMTPUTF8 is added to MAIL FROM only in the case whose local part is outside ASCII.
        const std::string mail_from = "MAIL FROM:<" + address + ">" + (c.smtp_utf8 ? " SMTPUTF8" : "");
        // Exactly these three commands: the sender, then the user, then the case's recipient.
        EXPECT_EQ(record.commands, (std::vector<std::string> { mail_from, "RCPT TO:<" + address + ">", c.outcome }))
            << c.name;
        EXPECT_EQ(record.smtp_utf8, c.smtp_utf8) << c.name;
        // The To header joins the two addresses with ", ", giving the recipient in the form
        // header_address expects.
        EXPECT_NE(record.data.find("To: " + address + ", " + c.header_address + "\r\n"), std::string::npos)
            << c.name << ": " << record.data;
    }
    t.stop();
}

TEST_F(MailTools, SendToAClosedPortGivesTheRefusedText)
{
    t.start();
    Json settings = credentials(address, kPassword);
    // Connecting writes the settings file that the rest of the case edits.
    ASSERT_TRUE(t.connect(settings).contains("ok"));
    // Stopped, so the program reads the edited file when it starts again.
    t.stop();
    auto file = *t.file();
    // The SMTP port is replaced with the one test::free_port returns, for which the send expects a
    // refused connection.
    file["smtp_port"] = test::free_port();
    test::write_test_file(t.config_file, file.dump(2));
    // The new start reads the edited port from the settings file.
    t.start();
    auto refused = call("send_email", { { "to", { address } }, { "subject", "s" }, { "body", "b" } });
    EXPECT_EQ(error_of(refused),
        "could not reach SMTP connection was refused. Make sure Korvan Mail Bridge is running and the displayed "
        "port is correct.");
    t.stop();
}

} // namespace
} // namespace zelvo
