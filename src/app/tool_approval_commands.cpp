/*
 * Hands the page's approval answer to the request waiting under that id, reads an absent "always"
 * as false, and replies null.
 */
#include "app/tool_approval_commands.h"

#include "tools/approvals/approval_gate.h"

namespace zelvo::app {

Result<core::Json> respond_tool_approval_command(CommandContext&, const Args& args)
{
    tools::approvals::respond_tool_approval(
        args.text("requestId"), args.yes_no("approved"), args.optional_yes_no("always").value_or(false));
    return core::Json(nullptr);
}

} // namespace zelvo::app
