#pragma once
// The pages' view of the tools: one manifest per registered connector, and the tool definitions that belong to no
// connector (the reader of stored results).

#include "core/json.h"
#include "core/result.h"
#include "tools/registry/tool_registry.h"

#include <string>

namespace zelvo::tools {

struct ConnectorManifests {
    // The JSON array of the manifests, one per connector in the registry's id order, written as Json::dump writes
    // it (compact, non-ASCII as it is); or, when a text of a connector is not valid UTF-8, the error Json::dump
    // throws for it (its what() text).
    Result<std::string> text;
    bool recorded_fingerprint { false }; // a first approval fingerprint was recorded: the state wants writing
};

// For each connector held now: {"id", "display_name", "description"?, "version", "icon", "auth",
// "capabilities" {"credentials", "session"}, "tools" (each with its effective policy), "always_allowed"?,
// "enabled", "readiness", "activity", "status"}, keys in this order.
// Effective policy: a stored ask or disable counts; a stored auto_approve of a tool server's tool counts only while
// the fingerprint recorded for it equals the tool's current one (none recorded: the current one is recorded now
// and counts); otherwise the tool's own policy. "always_allowed": the tools always allowed (for a tool server's
// tool, only while its fingerprint is unchanged), left out when there is none. "activity" is null for a connector
// with neither setup nor session, else untried, succeeded or failed with the message. "status": not_ready with the
// connector's status text; ready without setup and session; after a first success ready, or warning with the last
// failure; never connected: not_ready with the failure or "Not connected yet".
//
// Each connector's manifest is written straight to text and kept in the registry's ManifestTexts until anything
// it is made of differs: the connector itself (a replaced entry), its descriptor, its facets, its status text, its
// activity, its decisions in the state (policies, approvals, always-allowed tools, switched off, first success) or
// its tool list (the same list, or an equal one). Each is asked of the connector and the registry on every view and
// compared with what the kept text was made of, so no change needs announcing for the view to follow it.
// Takes each table's lock only for its own read, and the kept texts' lock for the whole view (views run one at a
// time); connector calls (descriptor, tools, status) do not block.
ConnectorManifests connector_manifests(ToolRegistry& registry);

// [] while the result store is inactive (no account), else the one definition of "tool_results__read".
core::Json builtin_tools(const ToolRegistry& registry);

} // namespace zelvo::tools
