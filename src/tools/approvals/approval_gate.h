#pragma once
// How a tool call asks the user. The dispatch asks the ApprovalGate installed in the registry; the application's
// gate announces the request to the pages ("tool:approval_request"), waits for the page's answer through the
// command "respond_tool_approval" or a time-out, and yields the decision.

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/app.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::approvals {

enum class ApprovalDecision : std::uint8_t { Deny, ApproveOnce, ApproveAlways };

// Why a call needs approval beyond its policy (built by the exposure rules).
struct ApprovalReason {
    std::string kind; // "hidden_text", "untrusted_content" or "untrusted_write"
    std::vector<std::string> sources; // of "mail", "web", "shell", "service", "connector", in that order
    std::optional<std::string> destination;

    bool operator==(const ApprovalReason&) const = default;
};

// What the dispatch asks about. The gate copies what it keeps.
struct ApprovalQuestion {
    std::string connector_id;
    std::string tool_name;
    core::Json input;
    std::optional<ApprovalReason> reason; // none: the call asks only because of its policy
    std::optional<std::string> conversation_id;
};

// Asks the pages to approve one tool call and waits for the decision.
class ApprovalGate {
public:
    virtual ~ApprovalGate() = default;
    virtual core::Task<ApprovalDecision> request_approval(ApprovalQuestion question) = 0;
};

inline constexpr std::string_view kApprovalRequestEvent = "tool:approval_request";
inline constexpr std::string_view kApprovalResolvedEvent = "tool:approval_resolved";
inline constexpr std::chrono::milliseconds kApprovalTimeout { 120'000 };

// The gate of the application: emits through the application handle and waits on `clock` (the system clock in the
// program, a fake one in tests). The time-out is kApprovalTimeout, or in test mode the value of
// ZELVO_APPROVAL_TIMEOUT_MS, read once at the first request of the process.
class AppApprovalGate final : public ApprovalGate {
public:
    explicit AppApprovalGate(shell::App app, const core::Clock& clock = core::system_clock())
        : m_app(std::move(app))
        , m_clock(clock)
    {
    }
    core::Task<ApprovalDecision> request_approval(ApprovalQuestion question) override;

private:
    shell::App m_app;
    const core::Clock& m_clock;
};

// The body of "respond_tool_approval": delivers the page's answer to the request waiting under `request_id`
// (approved false: deny; true with always: approve always; else approve once). An id that is not waiting (already
// answered, timed out, unknown) is ignored. Any thread; never blocks.
void respond_tool_approval(std::string_view request_id, bool approved, bool always);

// Ends every waiting request as on a time-out (each gets its resolved event and denies); logs
// "denying {} pending approval(s)" at info level, target "zelvo_lib::tools::approvals". Returns how many there
// were. The connector set build calls it on every account change.
std::size_t deny_pending_approvals();

// The input as the approval prompt shows it: every invisible character, and every U+FE0E/U+FE0F that opens its
// string or follows a variation selector, written "[U+XXXX]" (upper-case hex, at least four digits), in strings and
// object keys alike.
core::Json mark_invisible_chars(core::Json input);

} // namespace zelvo::tools::approvals
