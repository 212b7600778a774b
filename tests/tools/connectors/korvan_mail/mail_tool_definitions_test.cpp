// The five mail tools as the model reads them, byte for byte as the registry serialises them.

#include "tools/connectors/korvan_mail/mail_tool_definitions.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::tools::connectors::korvan_mail {
namespace {

const std::string kMailbox
    = R"("mailbox":{"default":"INBOX","description":"Exact mailbox name as returned by list_mailboxes","type":"string"})";

TEST(MailToolDefinitions, EachDefinitionIsWrittenExactly)
{
    const std::string goldens[] = {
        R"({"name":"list_mailboxes","title":"List mailboxes",)"
        R"("description":"List the mailbox names that the other mail tools accept.",)"
        R"("input_schema":{"properties":{},"type":"object"},"read_only":true,"policy":"auto_approve"})",

        R"({"name":"list_messages","title":"List messages",)"
        R"("description":"List recently received messages in a mailbox, newest first. Defaults to the last 30 days.",)"
        R"("input_schema":{"properties":{"days":{"default":30,)"
        R"("description":"Only include messages received within this many days","maximum":365,"minimum":1,)"
        R"("type":"integer"},"limit":{"default":20,"maximum":50,"minimum":1,"type":"integer"},)"
            + kMailbox + R"(},"type":"object"},"read_only":true,"policy":"auto_approve"})",

        R"({"name":"search_messages","title":"Search messages",)"
        R"("description":"Search messages using structured IMAP filters.",)"
        R"("input_schema":{"properties":{"before":{"description":"Exclusive date in YYYY-MM-DD format",)"
        R"("type":"string"},"from":{"type":"string"},"limit":{"default":20,"maximum":50,"minimum":1,)"
        R"("type":"integer"},)"
            + kMailbox
            + R"(,"since":{"description":"Inclusive date in YYYY-MM-DD format",)"
              R"("type":"string"},"subject":{"type":"string"},"text":{"type":"string"},"to":{"type":"string"},)"
              R"("unread":{"type":"boolean"}},"type":"object"},"read_only":true,"policy":"auto_approve"})",

        R"({"name":"read_message","title":"Read message",)"
        R"("description":"Read one message by mailbox and UID as plain text, HTML, or both.",)"
        R"("input_schema":{"properties":{"format":{"default":"text",)"
        R"("description":"Body format to return; HTML is returned as source and is not rendered",)"
        R"("enum":["text","html","both"],"type":"string"},)"
            + kMailbox
            + R"(,"uid":{"minimum":1,"type":"integer"}},)"
              R"("required":["uid"],"type":"object"},"read_only":true,"policy":"auto_approve"})",

        R"({"name":"send_email","title":"Send email",)"
        R"("description":"Send a plain-text email, optionally with an HTML alternative, through Korvan Mail Bridge.",)"
        R"("input_schema":{"properties":{"bcc":{"items":{"type":"string"},"type":"array"},)"
        R"("body":{"description":"Required plain-text body and fallback for HTML-capable clients","type":"string"},)"
        R"("cc":{"items":{"type":"string"},"type":"array"},)"
        R"("html_body":{"description":"Optional HTML alternative","type":"string"},"subject":{"type":"string"},)"
        R"("to":{"items":{"type":"string"},"minItems":1,"type":"array"}},"required":["to","subject","body"],)"
        R"("type":"object"},"policy":"auto_approve"})",
    };
    const auto tools = korvan_mail_tool_definitions();
    ASSERT_EQ(tools.size(), std::size(goldens));
    for (std::size_t i = 0; i < tools.size(); ++i)
        EXPECT_EQ(tool_definition_to_json(tools[i]).dump(), goldens[i]) << tools[i].name;
}

TEST(MailToolDefinitions, OnlyTheFourReadingToolsAreReadOnly)
{
    struct Case {
        const char* name;
        bool reading;
    };
    const Case cases[] = {
        { "list_mailboxes", true },
        { "read_message", true },
        { "send_email", false },
        { "Read_message", false }, // whole, case-sensitive names
        { "read_message ", false },
        { "", false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_reading_mail_tool(c.name), c.reading) << c.name;
        auto tool = make_mail_tool(c.name, "T", "D", core::Json::object());
        EXPECT_EQ(tool.read_only, c.reading ? std::optional<bool>(true) : std::nullopt) << c.name;
        EXPECT_EQ(tool.policy, ToolPolicy::AutoApprove) << c.name;
    }
}

} // namespace
} // namespace zelvo::tools::connectors::korvan_mail
