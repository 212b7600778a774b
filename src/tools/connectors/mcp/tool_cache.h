#pragma once
// The last tool list a tool server reported, kept per server so a disconnected server still shows its tools:
// <account folder>/mcp_tools/<server id>.json, a pretty-printed JSON array of
// {"name", "title"?, "description", "input_schema", "read_only"?, "open_world"?, "policy"}.
//
// A convenience only: every failure to read yields an empty list, and a failed write is logged as a warning
// "failed to cache MCP tools: {text}" and otherwise ignored. Writes replace the file whole (temporary file, then
// rename). Blocking file I/O: call load and save on the blocking pool. Any thread; no lock guards the file (each
// server has its own, written only by its own connector).

#include "account/account_id.h"
#include "core/result.h"
#include "tools/registry/connector.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::mcp {

inline constexpr std::string_view kToolCacheLogTarget = "zelvo_lib::tools::connectors::mcp::tool_cache";

// The cache file, or the server id's error (validate_mcp_server_id) or the account folder's error.
Result<std::filesystem::path> tool_cache_path(const account::AccountId& account, std::string_view server_id);

// The cache's text for `tools`: each tool as tool_definition_to_json writes it, pretty-printed, "[]" for none;
// fails (kind Json) only when a string is not valid UTF-8. Pure.
Result<std::string> tool_cache_to_text(const std::vector<ToolDefinition>& tools);
// The reader: a JSON array whose elements are objects with "name", "description" and "input_schema" required,
// "title", "read_only" and "open_world" missing or null for absent, a missing "policy" read as auto_approve, and
// other keys skipped; or arrays of the seven values in that key order ("title", "read_only", "open_world" null
// for absent). A key given twice anywhere fails the whole text, as does anything after the array. The schema's
// members are put in key order. Pure.
Result<std::vector<ToolDefinition>> tool_cache_from_text(std::string_view text);

class McpToolCache {
public:
    McpToolCache(account::AccountId account, std::string server_id);

    // The cached list; empty when there is none or it cannot be read. Never fails, logs nothing.
    std::vector<ToolDefinition> load() const;
    // Writes the list; a failure is logged.
    void save(const std::vector<ToolDefinition>& tools) const;

private:
    account::AccountId m_account;
    std::string m_server_id;
};

} // namespace zelvo::tools::connectors::mcp
