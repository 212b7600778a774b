/*
 * Tests the conversion of fetched messages into JSON records: render_read_message in the text,
 * html and both formats, summarize_fetched_message for header-only summaries, and flag_text.
 * Messages are read from .eml files and wrapped by fetched() in a FetchResponse with uid 42 and a
 * fixed internal date. expect_members checks only the keys a case lists, so each case names just
 * what it tests. Further checks cover keys sorted in ascending order, the cut at 100,000
 * characters, raw_truncated when the body fills kReadInputBytes, and failure when there is no body
 * or no header.
 */
#include "mail/mime/render.h"

#include "support/temp_dir.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::mail::mime {
namespace {

using core::Json;

std::string eml(const std::string& name)
{
    // Test messages are read from the directory named by ZV_MESSAGES_DIR.
    return test::read_test_file(std::string(ZV_MESSAGES_DIR) + "/" + name);
}

// Wraps a message body as a fetch result; size is the body length narrowed to 32 bits, and uid 42
// and the internal date are what records echo back as uid and received_at.
FetchResponse fetched(std::string body)
{
    FetchResponse response;
    response.sequence = 1;
    response.uid = 42;
    response.size = static_cast<std::uint32_t>(body.size());
    response.internal_date = InternalDate { 1709644029, 0 };
    response.body = std::move(body);
    return response;
}

// The members of `expected` as they stand in `record`.
void expect_members(const Json& record, const Json& expected, const std::string& context)
{
    // Every key in expected must exist in record and match; keys of record not in expected are
    // ignored. An ASSERT returns from this helper only, so the calling test goes on to its next
    // checks.
    for (const auto& [key, value] : expected.items()) {
        ASSERT_TRUE(record.contains(key)) << context << ": no " << key << " in " << record.dump();
        EXPECT_EQ(record[key], value) << context << ": " << key;
    }
}

TEST(ReadRecord, MessagesInEachFormat)
{
    // Expected text of html_only.eml read as text; &bogus; and "&amp x" are kept as literal text.
    const std::string html_text = "Caf\xc3\xa9 & cr\xc3\xa8me\xc2\xa0"
                                  "br\xc3\xbbl\xc3\xa9"
                                  "e\nSecond\nline "
                                  "\xe2\x82\xac\xe2\x82\xac \xef\xbf\xbd &bogus; &amp x\njoinedboldtext";
    struct Case {
        const char* file;
        const char* format;
        Json expected;
    };
    // attachment_only.eml has no HTML: asked for html it falls back to format "text" with
    // html_unavailable set, and in "both" its body_html is null.
    const Case cases[] = {
        { "plain.eml", "text",
            { { "format", "text" }, { "body", "Hello Bob,\r\n\r\na < b & c > d\r\nAnn\r\n" }, { "truncated", false },
                { "has_html", true }, { "has_attachments", false }, { "raw_truncated", false },
                { "subject",
                    "Gr\xc3\xbc\xc3\x9f"
                    "e aus K\xc3\xb6ln" },
                { "date", "2024-03-05T13:07:09Z" }, { "received_at", "2024-03-05T13:07:09+00:00" },
                { "message_id", "plain-1@example.com" }, { "uid", 42 },
                { "from", Json::array({ { { "address", "ann@example.com" }, { "name", "Ann Example" } } }) },
                { "to",
                    Json::array({ { { "address", "bob@example.com" }, { "name", nullptr } },
                        { { "address", "carol@example.org" }, { "name", "Carol" } } }) },
                { "cc", Json::array({ { { "address", "joerg@example.de" }, { "name", "J\xc3\xb6rg" } } }) } } },
        // A plain-text message read as HTML: the text converted, "&" escaped too.
        { "plain.eml", "html",
            { { "format", "html" },
                { "body", "<html><body>Hello Bob,<br/><br/>a &lt; b &amp; c > d<br/>Ann<br/></body></html>" },
                { "truncated", false }, { "has_html", true } } },
        // An HTML-only message read as text: tags, head, style, script, template and comments gone.
        { "html_only.eml", "text",
            { { "format", "text" }, { "body", html_text }, { "has_html", true },
                { "date", "2024-03-05T14:07:09+01:00" } } },
        { "alternative.eml", "both",
            { { "format", "both" }, { "body_text", "Plain r\xc3\xa9sum\xc3\xa9" },
                { "body_html", "<p>HTML r\xc3\xa9sum\xc3\xa9</p>" }, { "text_truncated", false },
                { "html_truncated", false }, { "has_html", true }, { "has_attachments", true },
                { "date", "2024-03-06T09:00:00-05:00" } } },
        { "alternative.eml", "html", { { "format", "html" }, { "body", "<p>HTML r\xc3\xa9sum\xc3\xa9</p>" } } },
        { "attachment_only.eml", "html",
            { { "format", "text" }, { "body", "" }, { "html_unavailable", true }, { "has_html", false },
                { "has_attachments", true }, { "date", nullptr }, { "message_id", nullptr },
                { "from",
                    Json::array({ { { "address", "ann@example.com" }, { "name", "Ann" } },
                        { { "address", "bob@example.net" }, { "name", "Bob" } } }) },
                { "to", Json::array() }, { "cc", Json::array() } } },
        { "attachment_only.eml", "both",
            { { "format", "both" }, { "body_text", "" }, { "body_html", nullptr }, { "html_truncated", false } } },
    };
    // Every record is checked for the listed members, for having no flags key, and for sorted
    // keys.
    for (const auto& c : cases) {
        auto record = render_read_message(fetched(eml(c.file)), c.format);
        ASSERT_TRUE(record) << c.file;
        const std::string context = std::string(c.file) + " as " + c.format;
        expect_members(*record, c.expected, context);
        // Read records carry no flags; only summaries list them.
        EXPECT_FALSE(record->contains("flags")) << context;
        // Keys in ascending order, whatever the format.
        std::string previous;
        // previous starts empty, so any non-empty first key passes; EXPECT_LT is strict, so a
        // repeated key would fail too.
        for (const auto& [key, value] : record->items()) {
            EXPECT_LT(previous, key) << context;
            previous = key;
        }
    }
}

TEST(ReadRecord, LimitsOfTextHtmlAndTheFetchedPart)
{
    // A single text/plain part with CRLF line ends; the cases only vary the body after it.
    const std::string header = "Subject: long\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    struct Case {
        const char* name;
        std::string body;
        const char* format;
        Json expected;
    };
    // 150,000 characters is past the text cut at 100,000 characters.
    const std::string long_text(150000, 'a');
    // Two-byte characters: the cut counts characters, never splitting one.
    const std::string wide_text = std::string(99999, 'a') + "\xc3\xa9\xc3\xa9";
    // Header plus filler makes the body exactly kReadInputBytes long; reaching that size counts as
    // raw truncation and also marks the text as truncated, while one byte less does not.
    const std::string exact = header + std::string(kReadInputBytes - header.size(), 'b');
    // In "both", the text is cut but the HTML, the text wrapped in html and body tags, is returned
    // whole at 150,026 characters with html_truncated false.
    const Case cases[] = {
        { "150,000 characters read as text", header + long_text, "text",
            { { "body", std::string(100000, 'a') }, { "truncated", true }, { "raw_truncated", false } } },
        { "150,000 characters read as both", header + long_text, "both",
            { { "body_text", std::string(100000, 'a') }, { "text_truncated", true },
                { "body_html", "<html><body>" + long_text + "</body></html>" }, { "html_truncated", false } } },
        { "a cut between two-byte characters", header + wide_text, "text",
            { { "body", std::string(99999, 'a') + "\xc3\xa9" }, { "truncated", true } } },
        { "exactly the fetched part's size", exact, "text", { { "raw_truncated", true }, { "truncated", true } } },
        { "exactly the fetched part's size, as both", exact, "both",
            { { "raw_truncated", true }, { "text_truncated", true }, { "html_truncated", true } } },
        { "one byte less", exact.substr(1), "text", { { "raw_truncated", false } } },
    };
    for (const auto& c : cases) {
        auto record = render_read_message(fetched(c.body), c.format);
        ASSERT_TRUE(record) << c.name;
        expect_members(*record, c.expected, c.name);
    }
}

// A fetch with only a header gives no record, since a read needs the message body.
TEST(ReadRecord, NothingToRenderWithoutMessageData)
{
    FetchResponse response;
    response.uid = 7;
    response.header = "Subject: only a header\r\n\r\n";
    EXPECT_FALSE(render_read_message(response, "text"));
}

// A summary is built from the header alone, with flags, size and internal date taken from the
// fetch.
TEST(Summary, RecordsAndTheirOrder)
{
    FetchResponse response;
    response.uid = 9;
    response.size = 1234;
    response.flags = { "\\Seen", "$Label1" };
    response.internal_date = InternalDate { 1709644029, 0 };
    const auto plain = eml("plain.eml");
    // +4 keeps the CRLF CRLF that ends the header block of plain.eml.
    response.header = plain.substr(0, plain.find("\r\n\r\n") + 4);
    auto summary = summarize_fetched_message(response);
    ASSERT_TRUE(summary);
    const Json expected = {
        { "date", "2024-03-05T13:07:09Z" },
        { "flags", { "Seen", "Custom(\"$Label1\")" } },
        { "from", Json::array({ { { "address", "ann@example.com" }, { "name", "Ann Example" } } }) },
        { "message_id", "plain-1@example.com" },
        { "received_at", "2024-03-05T13:07:09+00:00" },
        { "size", 1234 },
        { "subject",
            "Gr\xc3\xbc\xc3\x9f"
            "e aus K\xc3\xb6ln" },
        { "to",
            Json::array({ { { "address", "bob@example.com" }, { "name", nullptr } },
                { { "address", "carol@example.org" }, { "name", "Carol" } } }) },
        { "uid", 9 },
    };
    EXPECT_EQ(summary->record, expected);
    EXPECT_EQ(summary->record.dump(), expected.dump()); // the same keys in the same (ascending) order
    // received_order is the internal date in seconds.
    EXPECT_EQ(summary->received_order, 1709644029);

    response.internal_date.reset();
    response.uid.reset();
    auto undated = summarize_fetched_message(response);
    ASSERT_TRUE(undated);
    EXPECT_EQ(undated->record["received_at"], nullptr);
    EXPECT_EQ(undated->record["uid"], nullptr);
    // Without an internal date, received_order is the lowest int64 value, and received_at and uid
    // become null.
    EXPECT_EQ(undated->received_order, std::numeric_limits<std::int64_t>::min());

    response.header.reset();
    // Without a header there is nothing to summarize, so the call fails.
    EXPECT_FALSE(summarize_fetched_message(response));
}

TEST(Summary, FlagTexts)
{
    struct Case {
        std::string flag;
        const char* text;
    };
    const Case cases[] = {
        { "\\Seen", "Seen" },
        { "\\Answered", "Answered" },
        { "\\Flagged", "Flagged" },
        { "\\Deleted", "Deleted" },
        { "\\Draft", "Draft" },
        { "\\Recent", "Recent" },
        { "\\*", "MayCreate" },
        { "\\seen", "Custom(\"\\\\seen\")" },
        { "$Forwarded", "Custom(\"$Forwarded\")" },
        { "a\"b", "Custom(\"a\\\"b\")" },
        { std::string("t\tn\n\x01", 5), "Custom(\"t\\tn\\n\\u{1}\")" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(flag_text(c.flag), c.text) << c.flag;
}

} // namespace
} // namespace zelvo::mail::mime
