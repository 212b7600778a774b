#pragma once
// The five mail tools as the model reads them: names, titles, descriptions, input schemas, read-only marks and
// the default policy. The texts are the tools' contract with the model; change none of them lightly.

#include "tools/registry/connector.h"

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::korvan_mail {

inline constexpr std::string_view kListMailboxes = "list_mailboxes";
inline constexpr std::string_view kListMessages = "list_messages";
inline constexpr std::string_view kSearchMessages = "search_messages";
inline constexpr std::string_view kReadMessage = "read_message";
inline constexpr std::string_view kSendEmail = "send_email";

// True for the four reading tools (whole, case-sensitive names).
bool is_reading_mail_tool(std::string_view name);

// One tool: read_only true for a reading tool and absent otherwise, open_world absent, policy auto_approve.
ToolDefinition make_mail_tool(std::string name, std::string title, std::string description, core::Json input_schema);

// The five tools, in the order above; the same whatever the connector's state.
std::vector<ToolDefinition> korvan_mail_tool_definitions();

} // namespace zelvo::tools::connectors::korvan_mail
