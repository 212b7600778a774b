/*
 * Builds the five mail tool definitions offered to the model. Each schema is written as JSON text,
 * parsed into core::Json by schema(), and passed with its name, title and description to
 * make_mail_tool. make_mail_tool sets the read-only mark from is_reading_mail_tool and gives every
 * tool the auto-approve policy. The three tools that work inside a mailbox share one mailbox
 * property through with_mailbox: it opens the object and its properties, and the caller's text
 * adds the rest and closes them.
 */
#include "tools/connectors/korvan_mail/mail_tool_definitions.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace zelvo::tools::connectors::korvan_mail {

namespace {

// A schema written as JSON text, its members put in ascending byte order of their keys at every level (read
// through the sorted JSON type, then carried over in that order).
core::Json schema(std::string_view text)
{
    // nlohmann::json::parse throws on malformed text, so a broken schema literal throws when
    // korvan_mail_tool_definitions runs.
    return core::Json(nlohmann::json::parse(text));
}

constexpr std::string_view kMailboxProperty
    = R"({"type": "string", "default": "INBOX", "description": "Exact mailbox name as returned by list_mailboxes"})";

std::string with_mailbox(std::string_view rest)
{
    // The result is unfinished and ends right after the mailbox property. `rest` must add any
    // further properties after a leading comma and then close both the properties object and the
    // outer object; for example, rest "}}" gives a schema holding only mailbox.
    return R"({"type": "object", "properties": {"mailbox": )" + std::string(kMailboxProperty) + std::string(rest);
}

} // namespace

bool is_reading_mail_tool(std::string_view name)
{
    // send_email is the only defined tool that fails this test.
    return name == kListMailboxes || name == kListMessages || name == kSearchMessages || name == kReadMessage;
}

ToolDefinition make_mail_tool(std::string name, std::string title, std::string description, core::Json input_schema)
{
    // Computed before the initializer below moves `name` away.
    const bool reading = is_reading_mail_tool(name);
    // send_email gets no read_only value rather than false. AutoApprove applies to all five tools,
    // sending included.
    return ToolDefinition {
        .name = std::move(name),
        .title = std::move(title),
        .description = std::move(description),
        .input_schema = std::move(input_schema),
        .read_only = reading ? std::optional<bool>(true) : std::nullopt,
        .open_world = std::nullopt,
        .policy = ToolPolicy::AutoApprove,
    };
}

std::vector<ToolDefinition> korvan_mail_tool_definitions()
{
    std::vector<ToolDefinition> tools;
    tools.push_back(make_mail_tool(std::string(kListMailboxes), "List mailboxes",
        "List the mailbox names that the other mail tools accept.", schema(R"({"type": "object", "properties": {}})")));
    // The raw string continues the properties object that with_mailbox opened; its final "}}"
    // closes properties and the schema.
    tools.push_back(make_mail_tool(std::string(kListMessages), "List messages",
        "List recently received messages in a mailbox, newest first. Defaults to the last 30 days.",
        schema(with_mailbox(R"(,
            "limit": {"type": "integer", "minimum": 1, "maximum": 50, "default": 20},
            "days": {"type": "integer", "minimum": 1, "maximum": 365, "default": 30,
                     "description": "Only include messages received within this many days"}}})"))));
    tools.push_back(make_mail_tool(std::string(kSearchMessages), "Search messages",
        "Search messages using structured IMAP filters.", schema(with_mailbox(R"(,
            "text": {"type": "string"},
            "from": {"type": "string"},
            "to": {"type": "string"},
            "subject": {"type": "string"},
            "since": {"type": "string", "description": "Inclusive date in YYYY-MM-DD format"},
            "before": {"type": "string", "description": "Exclusive date in YYYY-MM-DD format"},
            "unread": {"type": "boolean"},
            "limit": {"type": "integer", "minimum": 1, "maximum": 50, "default": 20}}})"))));
    // uid is the only required field; mailbox falls back to its "INBOX" default.
    tools.push_back(make_mail_tool(std::string(kReadMessage), "Read message",
        "Read one message by mailbox and UID as plain text, HTML, or both.", schema(with_mailbox(R"(,
            "uid": {"type": "integer", "minimum": 1},
            "format": {"type": "string", "enum": ["text", "html", "both"], "default": "text",
                       "description": "Body format to return; HTML is returned as source and is not rendered"}},
            "required": ["uid"]})"))));
    // Written in full without with_mailbox, since sending takes no mailbox property.
    tools.push_back(make_mail_tool(std::string(kSendEmail), "Send email",
        "Send a plain-text email, optionally with an HTML alternative, through Korvan Mail Bridge.",
        schema(R"({"type": "object", "properties": {
            "to": {"type": "array", "items": {"type": "string"}, "minItems": 1},
            "cc": {"type": "array", "items": {"type": "string"}},
            "bcc": {"type": "array", "items": {"type": "string"}},
            "subject": {"type": "string"},
            "body": {"type": "string", "description": "Required plain-text body and fallback for HTML-capable clients"},
            "html_body": {"type": "string", "description": "Optional HTML alternative"}},
            "required": ["to", "subject", "body"]})")));
    // The vector keeps the push order: list, list messages, search, read, send.
    return tools;
}

} // namespace zelvo::tools::connectors::korvan_mail
