#pragma once
// The dispatcher's body of "invoke_tool", and the texts of its call log.
//
// The call log keeps inputs and results out of every record below debug level, and some out of every record at
// all, as the call's connector answers (tools::ToolHandling): inputs that may carry private data are never written,
// and the summary of a result leaves out private, withheld and multimodal results and cuts long texts. The builders
// below make those texts; the body asks for the handling and calls them only when the debug level is kept.

#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/pooled_task.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/invoke.h"
#include "tools/registry/connector.h"

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::app {

// "invoke_tool" {connectorId, toolName, input, scheduleContext?, fileTransport?, conversationId?, userId?}: once the
// dispatcher made the reported account the active one (its row is Account::Aligned), admits a scheduled call only
// from the main web view with the coordinator's permit, runs the call through the tool dispatch and replies with
// its result (as JSON text, written once) or its error's message. The call's line "invoke_tool connector={}
// tool={}" (and its input line below the kept level) is written before the call goes to the dispatch, so that a
// call that waits or never ends is named in the log; its failure line (and the summary of its result below the
// kept level) after the reply, so that no reply waits for it. The records the dispatch writes meanwhile (a refusal,
// a connector's failure) come between them. A scheduled call that is refused its admission writes no line.
core::PooledTask<void> invoke_tool_command(CommandContext context, Args args, shell::Responder& responder);

// The longest texts a summary line keeps whole.
inline constexpr std::size_t kLogTextLimit = 4'000;

// `text` when it is at most kLogTextLimit bytes; else its first kLogTextLimit bytes (moved back to the start of a
// character) followed by "… [truncated, {} bytes total]".
std::string shorten_for_log(std::string_view text);

// The input line: "invoke_tool input=[omitted]" when the handling omits it, else "invoke_tool input=" and the
// input as compact JSON, whole.
std::string tool_input_log_line(const tools::ToolHandling& handling, const core::Json& input);

// The lines that summarise a successful result (with the file transport, of the wrapper's "value"; nothing when it
// has none): "Multimodal tool result contents omitted from logs" for images, files and stored results; else by the
// handling: "Private tool result omitted from logs", the connector's withheld line, the shell's summary of a run
// (an object result only), or "{label} ({} bytes): {}" with the connector's label or "invoke_tool result".
std::vector<std::string> tool_result_summary(
    const tools::ToolHandling& handling, const core::Json& result, bool file_transport);

} // namespace zelvo::app
