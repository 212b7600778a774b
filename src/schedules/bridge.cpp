/*
 * Adapts the schedule commands to the coordinator. Each command checks the caller's label, builds
 * one alternative of CoordinatorRequest, awaits request_coordinator through expect<R> and turns
 * the typed response into JSON. expect<R> passes coordinator errors through unchanged and turns a
 * response of another alternative into the unexpected-response error. The two run listings share
 * runs_request, and run_record_json gives each run the page's form.
 */
#include "schedules/bridge.h"

#include "account/account_id.h"
#include "shell/window_labels.h"

namespace zelvo::schedules {

namespace {

Error unexpected_response()
{
    // Copies the shared text into an owned string for Error::message.
    return Error::message(std::string(kUnexpectedSchedulerResponse));
}

// Sends the request and takes the response of kind R, or fails with the coordinator's text or
// "unexpected scheduler response".
template <class R> core::Task<Result<R>> expect(CoordinatorPtr coordinator, CoordinatorRequest request)
{
    // Coordinator and request are moved in, so the coroutine owns them across the wait.
    auto answer = co_await request_coordinator(std::move(coordinator), std::move(request));
    // A failed request returns the coordinator's error unchanged.
    auto response = CO_TRY(std::move(answer));
    // get_if on the response variant yields null for any other alternative; for example, Done
    // while Connected was expected gives the unexpected-response error.
    auto* typed = std::get_if<R>(&response);
    if (!typed)
        co_return fail(unexpected_response());
    co_return std::move(*typed);
}

// The shared routine of the two run listings.
core::Task<Result<core::Json>> runs_request(CoordinatorPtr coordinator, CoordinatorRequest request)
{
    auto answer = co_await expect<Runs>(std::move(coordinator), std::move(request));
    auto runs = CO_TRY(std::move(answer));
    // An empty listing gives [] rather than null.
    core::Json records = core::Json::array();
    for (const auto& run : runs.runs)
        records.push_back(run_record_json(run));
    co_return records;
}

} // namespace

Result<void> require_main_webview(std::string_view webview_label)
{
    // Exact comparison, so a label that only starts with the main window's label is still refused.
    if (webview_label != shell::kMainWindowLabel)
        return fail(Error::message(std::string(kScheduleCommandsWebviewError)));
    return {};
}

core::Json run_record_json(const QueuedRun& run)
{
    core::Json record = core::Json::object();
    record["runId"] = run.run_id;
    record["scheduleId"] = run.occurrence.schedule_id;
    record["timingRevision"] = run.occurrence.timing_revision;
    record["scheduledFor"] = format_instant(run.occurrence.scheduled_for);
    record["manual"] = run.manual;
    record["late"] = run.late;
    record["status"] = std::string(run_status_name(run.status));
    // Both instants pass through format_instant, so they share one text form.
    record["updatedAt"] = format_instant(run.updated_at);
    return record;
}

core::Task<Result<core::Json>> schedule_connect(
    CoordinatorPtr coordinator, std::string webview_label, std::string account_id, std::uint32_t protocol_version)
{
    // The label is checked first, so a wrong caller gets the web view error even with a bad
    // account id.
    CO_TRY(require_main_webview(webview_label));
    auto account = CO_TRY(account::validate_account_id(account_id));
    CoordinatorRequest request = Connect { .account_id = std::move(account), .protocol_version = protocol_version };
    auto answer = co_await expect<Connected>(std::move(coordinator), std::move(request));
    auto connected = CO_TRY(std::move(answer));
    core::Json result = core::Json::object();
    result["connectionId"] = connected.connection_id;
    result["protocolVersion"] = connected.protocol_version;
    co_return result;
}

core::Task<Result<core::Json>> schedule_replace(
    CoordinatorPtr coordinator, std::string webview_label, std::string connection_id, std::vector<Schedule> schedules)
{
    CO_TRY(require_main_webview(webview_label));
    CoordinatorRequest request
        = Replace { .connection_id = std::move(connection_id), .schedules = std::move(schedules) };
    auto answer = co_await expect<Done>(std::move(coordinator), std::move(request));
    // Done carries no data; only whether the request succeeded matters.
    CO_TRY(std::move(answer));
    co_return core::Json(nullptr);
}

core::Task<Result<core::Json>> schedule_run_now(
    CoordinatorPtr coordinator, std::string webview_label, std::string connection_id, std::string schedule_id)
{
    CO_TRY(require_main_webview(webview_label));
    CoordinatorRequest request
        = RunNow { .connection_id = std::move(connection_id), .schedule_id = std::move(schedule_id) };
    auto answer = co_await expect<Run>(std::move(coordinator), std::move(request));
    auto run = CO_TRY(std::move(answer));
    // The Run response wraps the QueuedRun in `.run`.
    co_return run_record_json(run.run);
}

core::Task<Result<core::Json>> schedule_pending(
    CoordinatorPtr coordinator, std::string webview_label, std::string connection_id)
{
    CO_TRY(require_main_webview(webview_label));
    CoordinatorRequest request = Pending { .connection_id = std::move(connection_id) };
    auto records = co_await runs_request(std::move(coordinator), std::move(request));
    co_return records;
}

core::Task<Result<core::Json>> schedule_unsettled(
    CoordinatorPtr coordinator, std::string webview_label, std::string connection_id)
{
    CO_TRY(require_main_webview(webview_label));
    CoordinatorRequest request = Unsettled { .connection_id = std::move(connection_id) };
    // Differs from schedule_pending only in the request alternative sent.
    auto records = co_await runs_request(std::move(coordinator), std::move(request));
    co_return records;
}

core::Task<Result<core::Json>> schedule_report_status(CoordinatorPtr coordinator, std::string webview_label,
    std::string connection_id, std::string run_id, RunStatus status)
{
    CO_TRY(require_main_webview(webview_label));
    CoordinatorRequest request
        = ReportStatus { .connection_id = std::move(connection_id), .run_id = std::move(run_id), .status = status };
    auto answer = co_await expect<Done>(std::move(coordinator), std::move(request));
    CO_TRY(std::move(answer));
    co_return core::Json(nullptr);
}

} // namespace zelvo::schedules
