#include "tools/approvals/approval_gate.h"

namespace zelvo::tools::approvals {

core::Task<Result<core::Json>> AppApprovalGate::request_approval(core::Json request)
{
    (void)request;
    co_return fail(Error::not_built("tool approvals", true));
}

} // namespace zelvo::tools::approvals
