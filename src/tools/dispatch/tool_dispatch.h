#pragma once
// The one road of every tool call: the web application's calls, the calls of scheduled runs and skill scripts.
// dispatch_tool_call answers the built-in "tool_results" reads itself; for every other call it finds the connector
// in the registry, applies in a fixed order the scheduled run's read-only access, the connector's enabled and ready
// state, the tool's policy, the exposure rules and, where needed, the user's approval; then it runs the tool, cleans
// and bounds the result, records what the call exposed and the connector's activity, and shapes the result (large
// results are stored for paged reading; with the file transport, files and images travel as stored files).
//
// Threads: a call is one task on the run time; it suspends only while waiting for the approval, while the
// connector runs (and while a session is closed before the one retry of an unreachable call). No lock is held
// across those waits. Dropping the task abandons the call (the approval's table entry goes with it; the
// connector's call is dropped).

#include "core/json.h"
#include "core/pooled_task.h"
#include "core/runtime.h"
#include "tools/error/tool_error.h"
#include "tools/registry/tool_registry.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools {

struct ToolCallRequest {
    std::string connector_id; // as the caller names it ("tool_results" for the built-in reads)
    std::string tool_name;
    core::Json input;
    std::optional<std::string> conversation_id {};
    bool file_transport { false }; // the caller can take files and images as stored files
    // A scheduled call: the run and what its permit grants (absent / false for an interactive call).
    std::optional<std::string> run_id {};
    std::optional<std::vector<std::string>> attached_connector_ids {};
    bool auto_approve { false };
    bool read_only_access { false };
};

// The built-in connector of stored-result reads.
inline constexpr std::string_view kToolResultsConnector = "tool_results";
// How a read of the built-in connector is handled: a page of a stored result may hold any connector's private
// data, so neither its input nor its result is written to the log.
inline constexpr ToolHandling kToolResultsHandling { .input = InputLogging::Omitted, .result = ResultLogging::Private };
// How a call of a connector that is not registered is handled: it cannot be asked, so its input stays out of the
// log (the call fails before any result).
inline constexpr ToolHandling kUnregisteredHandling { .input = InputLogging::Omitted,
    .result = ResultLogging::Private };

// How `request` is handled, as the call log needs to know before the call: the built-in reads' handling, the
// registered connector's answer (Connector::tool_handling), or kUnregisteredHandling.
ToolHandling call_handling(const ToolRegistry& registry, const ToolCallRequest& request);

// The limits of the file transport.
inline constexpr std::size_t kMaxFilePathBytes = 8'192;
inline constexpr std::size_t kMaxFileBase64Chars = 6'990'508;
inline constexpr std::size_t kMaxImageBytes = 5'242'880;
inline constexpr std::size_t kMaxImagesPerResult = 10;
inline constexpr std::size_t kMaxImageBytesPerResult = 20'971'520;

core::Task<ToolResult<core::Json>> dispatch_tool_call(std::shared_ptr<ToolRegistry> registry, ToolCallRequest request);

// A dispatched call's value and, when the paging step wrote it, its compact JSON text (what
// core::append_compact_json writes of `value`), so that a caller sending the value as JSON need not write it again.
struct DispatchedCall {
    core::Json value;
    std::optional<std::string> text;
};

// dispatch_tool_call, with the text of the value when the call wrote it.
core::PooledTask<ToolResult<DispatchedCall>> dispatch_tool_call_with_text(
    std::shared_ptr<ToolRegistry> registry, ToolCallRequest request);

} // namespace zelvo::tools
