#pragma once
// The dispatcher's body of "respond_tool_approval", answered at once on the delivering thread.

#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/result.h"

namespace zelvo::app {

// Hands the page's answer (requestId, approved, always: absent means false) to the approval request waiting under
// that id; an id that is not waiting is ignored. Replies null in every case.
Result<core::Json> respond_tool_approval_command(CommandContext& context, const Args& args);

} // namespace zelvo::app
