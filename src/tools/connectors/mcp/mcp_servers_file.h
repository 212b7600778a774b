#pragma once
// The account's list of tool servers: "mcp_servers.json" in the account folder.
//
// The file is one object {"servers": [...]} (a bare array of server objects is read too; an object without
// "servers" is an empty list). Reading follows the configuration file rules of paths/config_file.h: a missing
// file is an empty list, nothing is cached, a file that exists but cannot be read or parsed is an error that
// nothing repairs; such a file also sends the crash-report message "MCP configuration load failed"
// (category "zelvo.config").
//
// The writer is exact (mcp_servers_to_text): two-space indentation, one key or element per line, empty
// containers inline, no newline after the final "}". A save replaces the file whole (temporary file, then
// rename), so a reader never sees half a list.

#include "account/account_id.h"
#include "core/result.h"
#include "tools/connectors/mcp/mcp_server_config.h"

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::mcp {

inline constexpr std::string_view kMcpServersFileName = "mcp_servers.json";

// The servers of `account` in file order. Errors: the account folder's error text unchanged; a file that cannot
// be read: the system's text; a file that does not parse or has another shape: the reader's text, after the
// crash-report message "MCP configuration load failed" (category "zelvo.config").
// Blocking file I/O: call it on the blocking pool from a task. Any thread.
Result<std::vector<McpServerConfig>> load_mcp_servers(const account::AccountId& account);

// Writes the whole list as {"servers": [...]}, making the account folder when missing. Errors: the account
// folder's text; the system's text of making the folder or writing; the writer's text after the crash-report
// message "MCP configuration save failed" (category "zelvo.config"); a text larger than load_mcp_servers reads
// (core::kMaxReadBytes), refused by core::require_readable_size with the old file kept. Blocking file I/O, as
// load_mcp_servers.
Result<void> save_mcp_servers(const account::AccountId& account, const std::vector<McpServerConfig>& servers);

// The servers of the file's text (the shape rules above). The error is the parser's text with line and column,
// or the record reader's text with the path to the refused member ("member `servers`: element 1: member `auth`:
// missing member `type`"). Pure.
Result<std::vector<McpServerConfig>> mcp_servers_from_text(std::string_view text);

// The file's text for `servers`, exactly as save_mcp_servers writes it; fails (kind Json) only when a string is
// not valid UTF-8. Pure.
Result<std::string> mcp_servers_to_text(const std::vector<McpServerConfig>& servers);

} // namespace zelvo::tools::connectors::mcp
