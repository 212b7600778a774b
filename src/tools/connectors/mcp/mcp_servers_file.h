#pragma once
// The account's list of tool servers: "mcp_servers.json" in the account folder.
//
// The file is one object {"servers": [...]} (a bare array of server objects is read too; an object without
// "servers" is an empty list). Reading follows the configuration file rules of paths/config_file.h: a missing
// file is an empty list, nothing is cached, a file that exists but cannot be read or parsed is an error that
// nothing repairs.
//
// Current extent: of each server object only its "id" (a string) is checked and read; the other members are kept
// as they stand until the tool-server work reads the full record.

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

// The servers of the file's text (the shape rules above); the error is the reader's text. Pure.
Result<std::vector<McpServerConfig>> mcp_servers_from_text(std::string_view text);

// The server's id. Every server load_mcp_servers returns has one.
std::string mcp_server_id(const McpServerConfig& server);

} // namespace zelvo::tools::connectors::mcp
