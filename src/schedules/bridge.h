#pragma once
// The page's side of the scheduled tasks: the six schedule commands as thin adapters over the coordinator, the
// guard that only the main web view may call them, and the page's form of a run.
//
// Each command, in this order: the caller must be the main web view; (connect only) the account id must be
// valid; the request goes to the coordinator with request_coordinator and its text comes back unchanged on
// failure; a response of another kind than the request's is "unexpected scheduler response". Tasks; the only wait
// is the coordinator's reply.

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "schedules/coordinator.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::schedules {

inline constexpr std::string_view kScheduleCommandsWebviewError = "schedule commands require the main webview";

// Succeeds for the label "zelvo-window" exactly; otherwise kScheduleCommandsWebviewError.
Result<void> require_main_webview(std::string_view webview_label);

// {"runId", "scheduleId", "timingRevision", "scheduledFor", "manual", "late", "status", "updatedAt"}, in this order;
// times in UTC with "Z" and the fewest fraction digits (3, 6 or 9) that are exact.
core::Json run_record_json(const QueuedRun& run);

using CoordinatorPtr = std::shared_ptr<ScheduleCoordinatorHandle>;

// {"connectionId", "protocolVersion"}. `account_id` is checked with validate_account_id (its text on failure);
// it is not made active: the coordinator compares it with the active account.
core::Task<Result<core::Json>> schedule_connect(
    CoordinatorPtr coordinator, std::string webview_label, std::string account_id, std::uint32_t protocol_version);
// null.
core::Task<Result<core::Json>> schedule_replace(
    CoordinatorPtr coordinator, std::string webview_label, std::string connection_id, std::vector<Schedule> schedules);
// One run record.
core::Task<Result<core::Json>> schedule_run_now(
    CoordinatorPtr coordinator, std::string webview_label, std::string connection_id, std::string schedule_id);
// Arrays of run records, in the coordinator's order.
core::Task<Result<core::Json>> schedule_pending(
    CoordinatorPtr coordinator, std::string webview_label, std::string connection_id);
core::Task<Result<core::Json>> schedule_unsettled(
    CoordinatorPtr coordinator, std::string webview_label, std::string connection_id);
// null.
core::Task<Result<core::Json>> schedule_report_status(CoordinatorPtr coordinator, std::string webview_label,
    std::string connection_id, std::string run_id, RunStatus status);

} // namespace zelvo::schedules
