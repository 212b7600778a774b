/*
 * These tests cover the MIME helpers: HTML turned into plain text, plain text turned into minimal
 * HTML, lookups in the named-entity table, and the date strings used in IMAP searches and received
 * times. Each conversion is driven by a table of input and expected output. The days-ago test
 * fixes the time zone through the environment and recomputes the expected date with the C library,
 * so it holds on any day. The received-time test shows how an offset in minutes appears in the RFC
 * 3339 text.
 */
#include "mail/mime/dates.h"
#include "mail/mime/html_text.h"

#include "support/temp_dir.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::mail::mime {
namespace {

TEST(HtmlToText, FollowsTheConversionRules)
{
    struct Case {
        const char* name;
        std::string html;
        std::string text;
    };
    // Block elements end in a line feed, and white space after it is dropped. Numeric references
    // that name no character become U+FFFD, and references that are not complete stay as written.
    const Case cases[] = {
        { "tags go, words on both sides join", "a<b>b</b>c", "abc" },
        { "white space runs become one space", "  one \t\r\n two  ", "one two" },
        { "br and closing p give line feeds, with no space after them", "one <br> two</p>\n three<BR/>four</P >",
            "one\ntwo\nthree\nfour\n" },
        { "an opening p gives nothing", "<p>one</p><p>two</p>", "one\ntwo\n" },
        { "head, style, script and template contents go",
            "<head><title>t</title></head><STYLE>x{}</STYLE>a<script>if (a < b) {}</script>b"
            "<template><p>t</p></template>c",
            "abc" },
        { "a self-closing script tag skips nothing", "<script/>kept", "kept" },
        { "comments go with what they hold", "a<!-- <p>x</p> -->b<!-- never closed", "ab" },
        { "a lone < is text", "1 < 2 and 3 <4", "1 < 2 and 3 <4" },
        { "an unterminated tag ends the text", "before<a href=\"x", "before" },
        { "named references", "&lt;&gt;&amp;&quot;&nbsp;&NotEqualTilde;", "<>&\"\xc2\xa0\xe2\x89\x82\xcc\xb8" },
        { "numeric references", "&#65;&#x42;&#X43;&#128512;", "ABC\xf0\x9f\x98\x80" },
        { "numeric references naming no character", "&#0;&#xD800;&#x110000;&#99999999999;",
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },
        { "references that stay as written", "&amp &unknown; & &#; &#x; &#65", "&amp &unknown; & &#; &#x; &#65" },
        { "a decoded space is text, not white space", "a&#32;&#32;b", "a  b" },
        { "text outside ASCII", "<i>gr\xc3\xbc\xc3\x9f</i> e", "gr\xc3\xbc\xc3\x9f e" },
        { "nothing", "", "" },
    };
    // Each case carries its name as the failure message, since the inputs are hard to tell apart.
    for (const auto& c : cases)
        EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

TEST(TextToHtml, EscapesAndBreaksLines)
{
    struct Case {
        std::string text;
        std::string html;
    };
    // CRLF and LF each become <br/>, while a lone CR is dropped. Only & and < are escaped, and >
    // and quotes stay.
    const Case cases[] = {
        { "", "<html><body></body></html>" },
        { "a\r\nb\nc\rd", "<html><body>a<br/>b<br/>cd</body></html>" },
        { "&lt; is not <", "<html><body>&amp;lt; is not &lt;</body></html>" },
        { "> \" '", "<html><body>> \" '</body></html>" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_to_html(c.text), c.html) << c.text;
}

TEST(HtmlEntities, TheTableHoldsTheNamesWithSemicolons)
{
    // Names are looked up without their semicolon. "aacute;" fails because of its trailing
    // semicolon.
    EXPECT_EQ(html_entity("amp"), "&");
    EXPECT_EQ(html_entity("AMP"), "&");
    EXPECT_EQ(html_entity("zwnj"), "\xe2\x80\x8c");
    EXPECT_EQ(html_entity("Aacute"), "\xc3\x81");
    EXPECT_FALSE(html_entity("aacute;"));
    EXPECT_FALSE(html_entity("notanentity"));
    EXPECT_FALSE(html_entity(""));
}

TEST(SearchDates, AreCalendarDatesWrittenYearMonthDay)
{
    struct Case {
        const char* text;
        const char* date; // nullptr: refused
    };
    // Each field must have its exact width, with no extra characters. February 29 is accepted only
    // in a leap year, and every refusal gives the same sentence.
    const Case cases[] = {
        { "2024-03-05", "05-Mar-2024" },
        { "2024-12-31", "31-Dec-2024" },
        { "2024-02-29", "29-Feb-2024" },
        { "0999-01-01", "01-Jan-0999" },
        { "2024-02-30", nullptr },
        { "2023-02-29", nullptr },
        { "2024-13-01", nullptr },
        { "2024-00-10", nullptr },
        { "01/02/2024", nullptr },
        { "2024-03-05x", nullptr },
        { "2024-3-5", nullptr },
        { " 2024-03-05", nullptr },
        { "", nullptr },
    };
    for (const auto& c : cases) {
        auto date = imap_search_date(c.text);
        if (!c.date) {
            ASSERT_FALSE(date) << c.text;
            EXPECT_EQ(date.error().text(), "dates must use YYYY-MM-DD") << c.text;
            continue;
        }
        ASSERT_TRUE(date) << c.text;
        EXPECT_EQ(*date, c.date) << c.text;
    }
}

TEST(SearchDates, DaysAgoCountsLocalCalendarDays)
{
    // In a zone without daylight saving, "n days ago" is the date of now minus n times 24 hours.
    test::ScopedEnv zone("TZ", "Etc/GMT-14");
    // tzset must run after TZ changes so that localtime_r uses the new zone.
    tzset();
    for (int days : { 1, 30, 365 }) {
        // 86400 seconds is one day, and a zone without daylight saving has no 23- or 25-hour days.
        const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
        std::tm local {};
        localtime_r(&then, &local);
        char expected[16];
        const char* months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
        // Builds the expected DD-Mon-YYYY text independently of the code under test.
        std::snprintf(
            expected, sizeof expected, "%02d-%s-%04d", local.tm_mday, months[local.tm_mon], local.tm_year + 1900);
        EXPECT_EQ(imap_date_days_ago(days), expected) << days;
    }
}

TEST(ReceivedAt, AlwaysWritesTheOffset)
{
    // The first value is seconds since the epoch and the second an offset in minutes. For example,
    // 60 moves the clock one hour later and is written +01:00.
    EXPECT_EQ(rfc3339_received_at({ 1709644029, 0 }), "2024-03-05T13:07:09+00:00");
    EXPECT_EQ(rfc3339_received_at({ 1709644029, 60 }), "2024-03-05T14:07:09+01:00");
    // -270 minutes is written -04:30, and the clock shows 4 hours 30 minutes earlier than UTC.
    EXPECT_EQ(rfc3339_received_at({ 1709644029, -270 }), "2024-03-05T08:37:09-04:30");
    // Epoch zero with a -60 offset falls on the previous day, so the conversion must handle times
    // before the epoch.
    EXPECT_EQ(rfc3339_received_at({ 0, -60 }), "1969-12-31T23:00:00-01:00");
}

} // namespace
} // namespace zelvo::mail::mime
