#pragma once
// The long-running registry operations on one connector: connecting it (with cancellation by attempt id), the
// background warm-up after a connector set build, disconnecting it, and putting a rebuilt tool server connector in
// place of the old one.
//
// Threads: each operation runs as a task on the run time (from spawn, spawn_here or block_on: the connect races two
// branches and needs the task's strand). None holds a registry lock while it waits for a connector. The registry
// is held through the shared handle the caller passes, so an operation that outlives its caller still has it.

#include "core/json.h"
#include "core/runtime.h"
#include "shell/app.h"
#include "tools/error/tool_error.h"
#include "tools/registry/tool_registry.h"

#include <memory>
#include <optional>
#include <string>

namespace zelvo::tools {

using ConnectorActionResult = tl::expected<void, ConnectorActionError>;

// Connects `connector_id`: takes its operation guard as a connect (busy: kOperationInProgress) for the whole run, hands
// `credentials` to its setup (background: the registry checks on its own) and then opens its session.
// Unknown id: "unknown connector"; neither setup nor session: "nothing to connect".
//
// The work races a cancel branch that wakes on the operation record's signal and ends when the attempt id (if one
// is given) is marked cancelled, or when a change takes the permit over (ToolRegistry::begin_change_stopping_connect:
// a removal or a disconnect, which must not wait for a connect that may run for minutes); the loser is cancelled
// through the run time's cancellation and waited for, and then the permit goes to that change. A mark made before
// the connect began ends it before the connector is called. Outcome:
//  - success: record_success (activity succeeded, the id joins succeeded_once);
//  - "requires setup" in the background: nothing is recorded (a connector never set up stays untried);
//  - cancelled: credentials this attempt stored are forgotten again, the activity becomes untried, and the result
//    is the auth error "cancelled" ("authentication cancelled");
//  - any other error: credentials this attempt stored are forgotten again, then record_failure.
// The attempt id's mark is removed at the end, whatever the outcome. When the connector set was rebuilt meanwhile
// (the connector is retired), nothing is recorded: the activity table already belongs to the new set.
core::Task<ConnectorActionResult> run_connect(std::shared_ptr<ToolRegistry> registry, std::string connector_id,
    std::optional<core::Json> credentials, bool background, std::optional<std::string> attempt_id);

// The background connect that the connector set build starts for each connector: run_connect without credentials
// or attempt id. Success: "connector:changed" through the host. "nothing to connect" and "requires setup": nothing.
// Any other failure: the warning "warm-up failed for {id}: {code}" (target "zelvo_lib::tools"). Without a
// registered ToolRegistry it does nothing.
core::Task<void> warm_up_connector(shell::App app, std::string connector_id);

// Disconnects `connector_id`; the caller holds its operation guard. Unknown id: "unknown connector"; no setup:
// "nothing to forget" (the session, if any, stays open). Otherwise closes the session, runs the setup's forget
// (its error text: "failed" with that text, activity and succeeded_once unchanged) and on success drops the
// connector's activity without an event, then forget_success. The connector stays registered.
core::Task<ConnectorActionResult> run_disconnect(std::shared_ptr<ToolRegistry> registry, std::string connector_id);

// Puts `connector` (a rebuilt tool server connector) in place of the one registered under its id: the old one is
// unregistered (retired, its activity dropped) and its session closed, its credentials kept; then the new one is
// registered and "connector:changed" sent through the host. Takes no guard: callers that need one hold it.
core::Task<void> replace_mcp_connector(std::shared_ptr<ToolRegistry> registry, std::shared_ptr<Connector> connector);

} // namespace zelvo::tools
