#pragma once
// The dispatcher's body of "invoke_tool", and the texts of its call log.
//
// The call log keeps inputs and results out of every record below debug level, and some out of every record at
// all: the inputs of connectors that read private data are never written, and the summary of a result leaves out
// private, legal-service and multimodal results and cuts long texts. The builders below make those texts; the body
// calls them only when the debug level is kept.

#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::app {

// "invoke_tool" {connectorId, toolName, input, scheduleContext?, fileTransport?, conversationId?, userId?}: once the
// dispatcher made the reported account the active one (its row is Account::Aligned), admits a scheduled call only
// from the main web view with the coordinator's permit, runs the call through the tool dispatch and replies with
// its result or its error's message.
core::Task<Result<core::Json>> invoke_tool_command(CommandContext context, Args args);

// The longest texts a summary line keeps whole.
inline constexpr std::size_t kLogTextLimit = 4'000;

// `text` when it is at most kLogTextLimit bytes; else its first kLogTextLimit bytes (moved back to the start of a
// character) followed by "… [truncated, {} bytes total]".
std::string shorten_for_log(std::string_view text);

// The input line: "invoke_tool input=[omitted]" for the connectors of private data and the stored-result reads,
// else "invoke_tool input=" and the input as compact JSON, whole.
std::string tool_input_log_line(std::string_view connector_id, const core::Json& input);

// The lines that summarise a successful result (with the file transport, of the wrapper's "value"; nothing when it
// has none).
std::vector<std::string> tool_result_summary(
    std::string_view connector_id, std::string_view tool_name, const core::Json& result, bool file_transport);

} // namespace zelvo::app
