#pragma once
// The mail tools' calls: their inputs read and checked before any connection is opened, then one IMAP session
// (or one SMTP transaction) of their own per call, each step under its own deadline, and the answer as JSON.
//
// Every call stands alone: it copies the connector's settings, reads the bridge password from secure storage and
// requires the bridge keys recorded at set-up. Nothing is kept between calls.
//
// Threads: calls run as tasks on the run time, any number at once; the input readers are pure.

#include "core/json.h"
#include "core/runtime.h"
#include "mail/imap_protocol.h"
#include "tools/error/tool_error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::korvan_mail {

class KorvanMailConnector;

inline constexpr std::size_t kMaxMessageLimit = 50;
inline constexpr std::int64_t kMaxListDays = 365;

// Whether `text` holds CR, LF or NUL: in a LOGIN command, an AUTH exchange or a header they would end the line
// early, and a second command or header could ride on them.
bool has_line_break(std::string_view text);

// A string argument: present only when `input` is an object whose `key` holds a non-empty string.
std::optional<std::string> read_string_argument(const core::Json& input, std::string_view key);

// What list_messages and search_messages ask the mailbox for.
struct MessageQuery {
    std::string mailbox;
    std::vector<mail::ImapArg> criteria; // UID SEARCH's key, CHARSET left to the session
    std::size_t limit { 20 };
};

// list_messages: mailbox (default "INBOX"), limit (1 to 50, default 20), days (1 to 365, default 30); the key is
// SINCE the local date `days` days before today.
ToolResult<MessageQuery> read_list_messages_input(const core::Json& input);
// search_messages: mailbox, limit, then text, from, to, subject (no CR, LF or NUL), since, before (YYYY-MM-DD),
// unread (only true counts); ALL when none is given.
ToolResult<MessageQuery> read_search_messages_input(const core::Json& input);

struct ReadRequest {
    std::string mailbox;
    std::string format; // "text", "html" or "both"
    std::uint32_t uid { 0 };
};
// read_message: mailbox, format (default "text"), uid (1 to 4294967295, required).
ToolResult<ReadRequest> read_read_message_input(const core::Json& input);

// Runs one of the five tools for `connector` (which the caller keeps alive until the call completes).
core::Task<ToolResult<core::Json>> run_mail_tool(
    const KorvanMailConnector& connector, std::string tool_name, core::Json input);

} // namespace zelvo::tools::connectors::korvan_mail
