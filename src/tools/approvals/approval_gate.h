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

inline constexpr std::chrono::milliseconds kApprovalTimeout { 120'000 };

inline constexpr std::string_view kApprovalTimeoutVariable = "ZELVO_APPROVAL_TIMEOUT_MS";

// The time-out that a value of ZELVO_APPROVAL_TIMEOUT_MS gives (none: the variable is not set): surrounding white
// space trimmed, then an unsigned 64-bit decimal number of milliseconds with an optional leading '+'. A value that
// does not parse, or 0, gives kApprovalTimeout with the warning "ignoring invalid ZELVO_APPROVAL_TIMEOUT_MS={value},
// using 120s"; a valid one the info "approval timeout set to {duration}" ("250ms", "1.5s"); none gives
// kApprovalTimeout silently. Logs under "zelvo_lib::tools::approvals".
std::chrono::milliseconds approval_timeout_from(const std::optional<std::string_view>& value);

// The time-out of every request of the process: kApprovalTimeout, or in test mode (is_e2e_testing) what
// approval_timeout_from makes of ZELVO_APPROVAL_TIMEOUT_MS (a value that is not UTF-8 counts as not set).
// Determined at the first call (the first request of the process) and kept. Any thread.
std::chrono::milliseconds approval_timeout();

// The gate of the application: emits through the application handle and waits on `clock` (the system clock in the
// program, a fake one in tests) for approval_timeout().
//
// A request: its id is "approval-" and the next number of one process-wide counter (the first is 1); it waits in
// one process-wide table of pending requests from its announcement ("tool:approval_request" to every web view)
// until the first of: the page's answer (respond_tool_approval; that decision is returned), its time-out or
// deny_pending_approvals (both: "tool:approval_resolved" with approved false, and deny). A request whose task is
// cancelled, or whose coroutine is destroyed, leaves the table at once without any event; a later answer for it
// is ignored.
//
// The gate must live until the returned task is first awaited; the waiting task keeps what it needs itself, except
// the clock, which must outlive every request.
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
// "denying {} pending approval(s)" at info level when there are any, target "zelvo_lib::tools::approvals". Returns how
// many there were. The connector set build calls it on every account change.
std::size_t deny_pending_approvals();

// The input as the approval prompt shows it: every invisible character, and every U+FE0E/U+FE0F that opens its
// string or follows a variation selector, written "[U+XXXX]" (upper-case hex, at least four digits), in strings and
// object keys alike. Every object comes out with its members in byte order of their keys (a generic value).
core::Json mark_invisible_chars(core::Json input);

} // namespace zelvo::tools::approvals
