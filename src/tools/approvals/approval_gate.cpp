#include "tools/approvals/approval_gate.h"

namespace zelvo::tools::approvals {

core::Task<ApprovalDecision> AppApprovalGate::request_approval(ApprovalQuestion question)
{
    (void)question;
    co_return ApprovalDecision::Deny;
}

void respond_tool_approval(std::string_view, bool, bool) { }

std::size_t deny_pending_approvals()
{
    return 0;
}

core::Json mark_invisible_chars(core::Json input)
{
    return input;
}

} // namespace zelvo::tools::approvals
