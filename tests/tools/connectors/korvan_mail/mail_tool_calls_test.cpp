// How the mail tools read their input: defaults, bounds, the order of the checks, and the search key each input
// gives, as the session writes it on the wire.

#include "mail/imap_protocol.h"
#include "mail/mime/dates.h"
#include "tools/connectors/korvan_mail/mail_tool_calls.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::tools::connectors::korvan_mail {
namespace {

using core::Json;

// The command line UID SEARCH sends for `query` (literals joined in place), without tag and line end.
std::string search_line(const MessageQuery& query)
{
    auto encoded = mail::encode_command("A1", "UID SEARCH", query.criteria);
    EXPECT_TRUE(encoded) << encoded.error().text();
    std::string line;
    for (const auto& piece : encoded->pieces)
        line += piece;
    return line.substr(3, line.size() - 5);
}

template <class T> std::string error_text(const ToolResult<T>& result)
{
    if (result)
        return "(accepted)";
    EXPECT_EQ(result.error().kind(), ToolErrorKind::InvalidInput);
    return result.error().text();
}

TEST(MailToolInput, SearchKeysFollowTheArguments)
{
    struct Case {
        Json input;
        const char* key;
        std::size_t limit;
    };
    const Case cases[] = {
        { Json::object(), "UID SEARCH ALL", 20 },
        { { { "text", "" }, { "unread", false }, { "from", 7 } }, "UID SEARCH ALL", 20 },
        { Json::array({ 1, 2 }), "UID SEARCH ALL", 20 },
        { { { "from", "a\"b\\c" }, { "unread", true } }, R"(UID SEARCH FROM "a\"b\\c" UNSEEN)", 20 },
        { { { "since", "2024-03-05" }, { "before", "2024-04-01" } }, "UID SEARCH SINCE 05-Mar-2024 BEFORE 01-Apr-2024",
            20 },
        { { { "unread", true }, { "subject", "s" }, { "to", "t" }, { "from", "f" }, { "text", "x" } },
            R"(UID SEARCH TEXT "x" FROM "f" TO "t" SUBJECT "s" UNSEEN)", 20 },
        { { { "subject", "K\xc3\xb6ln" } }, "UID SEARCH SUBJECT {5}\r\nK\xc3\xb6ln", 20 },
        { { { "limit", 50 }, { "mailbox", " Sent Items " } }, "UID SEARCH ALL", 50 },
        { { { "limit", -3 } }, "UID SEARCH ALL", 20 },
        { { { "limit", 2.5 } }, "UID SEARCH ALL", 20 },
        { { { "limit", "10" } }, "UID SEARCH ALL", 20 },
        { { { "limit", 7.0 } }, "UID SEARCH ALL", 7 },
    };
    for (const auto& c : cases) {
        auto query = read_search_messages_input(c.input);
        ASSERT_TRUE(query) << c.input.dump() << ": " << query.error().text();
        EXPECT_EQ(search_line(*query), c.key) << c.input.dump();
        EXPECT_EQ(query->limit, c.limit) << c.input.dump();
        EXPECT_EQ(query->mailbox, c.input.is_object() ? c.input.value("mailbox", "INBOX") : "INBOX");
    }

    auto listed = read_list_messages_input(Json::object());
    ASSERT_TRUE(listed);
    EXPECT_EQ(search_line(*listed), "UID SEARCH SINCE " + mail::mime::imap_date_days_ago(30));
    EXPECT_EQ(listed->limit, 20u);
    EXPECT_EQ(search_line(*read_list_messages_input({ { "days", 365 } })),
        "UID SEARCH SINCE " + mail::mime::imap_date_days_ago(365));
}

TEST(MailToolInput, TheFirstFailingCheckIsReported)
{
    struct Case {
        const char* tool;
        Json input;
        const char* error;
    };
    const Case cases[] = {
        { "list", { { "limit", 0 } }, "limit must be between 1 and 50" },
        { "list", { { "limit", 51 }, { "days", 0 } }, "limit must be between 1 and 50" },
        { "list", { { "limit", 1e300 } }, "limit must be between 1 and 50" },
        { "list", { { "days", 0 } }, "days must be between 1 and 365" },
        { "list", { { "days", 366 } }, "days must be between 1 and 365" },
        { "search", { { "limit", 51 }, { "text", "a\rb" } }, "limit must be between 1 and 50" },
        { "search", { { "to", std::string("a\0b", 3) } }, "search values cannot contain line breaks" },
        { "search", { { "subject", "a\nb" }, { "since", "bad" } }, "search values cannot contain line breaks" },
        { "search", { { "since", "2024-02-30" } }, "dates must use YYYY-MM-DD" },
        { "search", { { "since", "01/02/2024" } }, "dates must use YYYY-MM-DD" },
        { "search", { { "before", "2024-03-05x" } }, "dates must use YYYY-MM-DD" },
        { "read", Json::object(), "uid must be a positive integer" },
        { "read", { { "uid", 0 } }, "uid must be a positive integer" },
        { "read", { { "uid", -1 } }, "uid must be a positive integer" },
        { "read", { { "uid", 1.5 } }, "uid must be a positive integer" },
        { "read", { { "uid", "3" } }, "uid must be a positive integer" },
        { "read", { { "uid", 4294967296 } }, "uid must be a positive integer" },
        { "read", { { "uid", 1 }, { "format", "HTML" } }, "unsupported message format: HTML" },
        { "read", { { "format", "" } }, "unsupported message format: " },
    };
    for (const auto& c : cases) {
        const std::string tool = c.tool;
        std::string error;
        if (tool == "list")
            error = error_text(read_list_messages_input(c.input));
        else if (tool == "search")
            error = error_text(read_search_messages_input(c.input));
        else
            error = error_text(read_read_message_input(c.input));
        EXPECT_EQ(error, c.error) << tool << " " << c.input.dump();
    }
}

TEST(MailToolInput, ReadTakesItsDefaultsAndTheWholeUidRange)
{
    auto largest = read_read_message_input({ { "uid", 4294967295 }, { "format", 7 }, { "mailbox", "" } });
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->uid, 4294967295u);
    EXPECT_EQ(largest->format, "text");
    EXPECT_EQ(largest->mailbox, "INBOX");
    auto both = read_read_message_input({ { "uid", 9 }, { "format", "both" }, { "mailbox", "Archive" } });
    ASSERT_TRUE(both);
    EXPECT_EQ(both->format, "both");
    EXPECT_EQ(both->mailbox, "Archive");
}

} // namespace
} // namespace zelvo::tools::connectors::korvan_mail
