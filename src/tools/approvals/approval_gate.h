#pragma once
// How a tool call asks the user: the approval gate the registry calls, and its form for the application.
//
// This build has no tool calls yet: the application's gate refuses every request with an honest error.

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/app.h"

namespace zelvo::tools::approvals {

// Asks the pages to approve one tool call and waits for the decision.
class ApprovalGate {
public:
    virtual ~ApprovalGate() = default;
    virtual core::Task<Result<core::Json>> request_approval(core::Json request) = 0;
};

// The gate of the application; holds its own clone of the application handle.
class AppApprovalGate final : public ApprovalGate {
public:
    explicit AppApprovalGate(shell::App app)
        : m_app(std::move(app))
    {
    }
    core::Task<Result<core::Json>> request_approval(core::Json request) override;

private:
    shell::App m_app;
};

} // namespace zelvo::tools::approvals
