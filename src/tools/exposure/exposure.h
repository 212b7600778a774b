#pragma once
// The exposure rules: what each scope (a conversation, a scheduled run, the session) has read, and before each tool
// call whether it may run unattended, needs the user's approval with a stated reason, or (in a scheduled run, where
// nobody can approve) is refused. The dispatch applies them before the call (decide_approval, with the always-
// allowed filter when the user always allows the tool) and after it (note_exposure).
//
// Threads: any task. The tracker's lock and the registry's state lock are never held together, and neither across
// an await.

#include "core/json.h"
#include "tools/approvals/approval_gate.h"
#include "tools/error/tool_error.h"
#include "tools/registry/connector.h"
#include "tools/registry/tool_registry.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::tools::exposure {

struct SessionScope {
    bool operator==(const SessionScope&) const = default;
};
struct ConversationScope {
    std::string id;
    bool operator==(const ConversationScope&) const = default;
};
struct RunScope {
    std::string id;
    bool operator==(const RunScope&) const = default;
};
using ExposureScope = std::variant<SessionScope, ConversationScope, RunScope>;

// Run(run_id) when present; else Conversation(conversation_id) when it is 1 to 128 ASCII letters, digits, '-' or
// '_'; else Session.
ExposureScope exposure_scope(
    const std::optional<std::string>& run_id, const std::optional<std::string>& conversation_id);
// The same scope, taking the conversation id instead of copying it when it becomes the scope's (then
// `conversation_id` is left empty); an id the scope does not take stays where it is.
ExposureScope exposure_scope(const std::optional<std::string>& run_id, std::optional<std::string>&& conversation_id);
// "run:{}", "conversation:{}" or "session".
std::string scope_key(const ExposureScope& scope);

// The decision before a call.
struct NoApprovalNeeded {
    bool operator==(const NoApprovalNeeded&) const = default;
};
struct AskApproval {
    approvals::ApprovalReason reason;
    bool operator==(const AskApproval&) const = default;
};
struct RefuseCall {
    std::string text;
    bool operator==(const RefuseCall&) const = default;
};
using ApprovalRequirement = std::variant<NoApprovalNeeded, AskApproval, RefuseCall>;

inline constexpr std::string_view kInvisibleCharsRefusal
    = "the request contains invisible characters, which a scheduled run cannot send without someone approving them";
inline constexpr std::string_view kUntrustedContentRefusal
    = "this scheduled run has read email or other untrusted content, so tools that can send data out or change files "
      "are disabled for the rest of the run. To let scheduled tasks use this tool anyway, set it to Always allow in "
      "Zelvo's connector settings";

// What the decision needs to know of the call.
struct CallFacts {
    const ExposureScope& scope;
    const ToolExposure& exposure; // with read_only_call set by the dispatch where it applies
    const core::Json& input;
    // The run's attached connectors for a scheduled call (the unvetted-connector condition looks only at them);
    // none for an interactive call (it looks at every registered connector).
    const std::optional<std::vector<std::string>>& attached_connector_ids;
    const std::optional<CallDestination>& destination;
    // The user always allows this tool: the decision is the one filter_always_allowed leaves of the ordinary
    // decision, made without the reason it would drop.
    bool always_allowed { false };
};

// Reads the scope's prior exposure and the unvetted-connector condition and decides. May raise the scope's
// link-exemption counter.
ApprovalRequirement decide_approval(ToolRegistry& registry, const CallFacts& call);

// For a tool the user always allows: an ask for hidden text stays, any other ask becomes none; the refusal for
// untrusted content becomes none; the refusal for invisible characters stays.
ApprovalRequirement filter_always_allowed(ApprovalRequirement requirement);

// After the call (success or error), made at once: merges the tool's exposure into the session's record, the run's
// record (Run scope) and the conversation's record (Conversation scope); after a success of a tool that reads mail or
// web, records the result's links. Answers whether the conversation's record changed: the caller then persists the
// state (ToolRegistry::persist_registry_state).
bool note_exposure(
    ToolRegistry& registry, const ExposureScope& scope, ToolExposure exposure, const ToolResult<core::Json>& outcome);

// The http(s) links of a result, without fragments, in the order found (strings, array elements and member values
// are walked; keys are not). Each is normalised (lower-case scheme and host, no default port, "/" for an empty
// path), the form in which links are recorded and a link destination is looked up.
std::vector<std::string> result_links(const core::Json& result);

} // namespace zelvo::tools::exposure
