#include "app/tool_commands.h"

#include "app/log_targets.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/text.h"
#include "schedules/coordinator.h"
#include "schedules/schedule_tool_context.h"
#include "shell/window_labels.h"
#include "tools/dispatch/tool_dispatch.h"
#include "tools/registry/tool_registry.h"
#include "tools/result_store/tool_result_store.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace zelvo::app {

namespace {

using core::Json;

constexpr std::string_view kPrivateResult = "Private tool result omitted from logs";
constexpr std::string_view kResultLabel = "invoke_tool result";

bool is_multimodal(const Json& result)
{
    if (!result.is_object())
        return false;
    if (const std::string* type = core::find_string_member(result, "type"))
        if (*type == "zelvo_file" || *type == "zelvo_file_image" || *type == "zelvo_tool_result")
            return true;
    const Json* content = core::find_member(result, "content");
    if (!content || !content->is_array())
        return false;
    for (const auto& item : *content) {
        if (const std::string* type = core::find_string_member(item, "type"); type && *type == "image")
            return true;
        if (const Json* resource = core::find_member(item, "resource");
            resource && resource->is_object() && resource->contains("blob"))
            return true;
    }
    return false;
}

// "{label} ({} bytes): {}" of a result's JSON text.
std::string sized_json_line(std::string_view label, const Json& value)
{
    const std::string text = value.dump();
    return fmt::format("{} ({} bytes): {}", label, text.size(), shorten_for_log(text));
}

std::vector<std::string> shell_run_summary(const Json& result)
{
    std::vector<std::string> lines;
    if (const std::string* workdir = core::find_string_member(result, "workdir"))
        lines.push_back(fmt::format("shell workdir: {}", *workdir));
    if (const Json* exit_code = core::find_member(result, "exit_code"))
        lines.push_back(fmt::format("shell exit code: {}", exit_code->dump()));
    if (const std::string* out = core::find_string_member(result, "stdout"))
        lines.push_back(fmt::format("shell stdout ({} bytes):\n{}", out->size(), shorten_for_log(*out)));
    if (const std::string* err = core::find_string_member(result, "stderr"); err && !err->empty())
        lines.push_back(fmt::format("shell stderr ({} bytes):\n{}", err->size(), shorten_for_log(*err)));
    return lines;
}

std::vector<std::string> summarise(const tools::ToolHandling& handling, const Json& result)
{
    if (is_multimodal(result))
        return { "Multimodal tool result contents omitted from logs" };
    switch (handling.result) {
    case tools::ResultLogging::ShellSummary:
        if (result.is_object())
            return shell_run_summary(result);
        break;
    case tools::ResultLogging::Withheld:
        return { std::string(handling.result_text) };
    case tools::ResultLogging::Private:
        return { std::string(kPrivateResult) };
    case tools::ResultLogging::Logged:
        break;
    }
    return { sized_json_line(handling.result_text.empty() ? kResultLabel : handling.result_text, result) };
}

// The scheduled call's admission: the main web view only, the connector that produced a stored result for its
// reads, and the coordinator's permit, which fills in the request's scheduled fields.
core::Task<Result<void>> admit_scheduled_call(const CommandContext& context, const tools::ToolRegistry& registry,
    const schedules::ScheduleToolContext& schedule, tools::ToolCallRequest& request)
{
    if (context.caller.webview_label != shell::kMainWindowLabel)
        co_return fail("schedule execution requires the main webview");
    std::string authorized = request.connector_id;
    if (request.connector_id == tools::kToolResultsConnector
        && (request.tool_name == "read" || request.tool_name == "complete_file")) {
        auto& store = *registry.result_store();
        auto found = store.with_session(
            store.session_number(), [&](tools::StoreHold& hold) { return hold.find_stored_result(request.input); });
        if (!found)
            co_return fail(found.error().message());
        authorized = found->connector_id;
    }
    auto handle = CO_TRY(require_state<schedules::ScheduleCoordinatorHandle>(context));
    auto authorized_call = co_await schedules::authorize_tool_call(std::move(handle), schedule, std::move(authorized));
    auto permit = CO_TRY(authorized_call);
    request.run_id = schedule.run_id;
    request.attached_connector_ids = std::move(permit.attached_connector_ids);
    request.auto_approve = permit.auto_approve;
    request.read_only_access = permit.read_only_access;
    co_return Result<void> {};
}

// The call's request, its arguments taken, not copied.
tools::ToolCallRequest take_call_request(Args& args)
{
    tools::ToolCallRequest request;
    request.connector_id = args.take_text("connectorId");
    request.tool_name = args.take_text("toolName");
    request.input = args.take_json("input");
    request.file_transport = args.optional_yes_no("fileTransport").value_or(false);
    request.conversation_id = args.take_optional_text("conversationId");
    return request;
}

// What the call's closing log lines need: the connector and the tool as the caller named them and, for the lines
// below the kept level only, how the connector handles the call.
struct CallLog {
    std::string connector_id;
    std::string tool_name;
    bool file_transport { false };
    tools::ToolHandling handling;
};

// Step 3: the call's line and, below the kept level, its input line, written before the request goes to the
// dispatch, so that a call that waits (an approval, a slow server) or never ends, or a program that dies during
// it, is named in the log, and the line's time is the call's start. Returns what the closing lines need.
CallLog log_call_start(const tools::ToolRegistry& registry, const tools::ToolCallRequest& request)
{
    CallLog call_log { request.connector_id, request.tool_name, request.file_transport, {} };
    log::info(kToolCommandsLogTarget, "invoke_tool connector={} tool={}", call_log.connector_id, call_log.tool_name);
    if constexpr (log::enabled(log::Level::Debug)) {
        call_log.handling = tools::call_handling(registry, request);
        log::debug(kToolCommandsLogTarget, "{}", tool_input_log_line(call_log.handling, request.input));
    }
    return call_log;
}

// The reply of a dispatched call: the error's message, or the value's JSON text (the text the dispatch wrote when
// it did, taken out of `outcome`; else the value written now, which fails as the responder's own writing fails).
// The value stays in `outcome` for the log.
void reply_to_call(shell::Responder& responder, tools::ToolResult<tools::DispatchedCall>& outcome)
{
    if (!outcome)
        responder.reply_error(outcome.error().message());
    else if (outcome->text)
        responder.reply_ok(shell::JsonText { std::move(*outcome->text) });
    else
        responder.reply_ok(outcome->value);
}

// Steps 5 and 6 in the log: the call's failure, or (below the kept level) its success and the summary of its
// result.
void log_call_end(const CallLog& call_log, const tools::ToolResult<tools::DispatchedCall>& outcome)
{
    if (!outcome) {
        log::warn(kToolCommandsLogTarget, "invoke_tool {}.{} failed: {}", call_log.connector_id, call_log.tool_name,
            outcome.error().code());
        return;
    }
    if constexpr (log::enabled(log::Level::Debug)) {
        log::debug(kToolCommandsLogTarget, "invoke_tool succeeded");
        for (const auto& line : tool_result_summary(call_log.handling, outcome->value, call_log.file_transport))
            log::debug(kToolCommandsLogTarget, "{}", line);
    }
}

// The end of a dispatched call: its reply, then its closing log lines, so that formatting and writing them (a
// result's summary below the kept level) holds up no reply.
void answer_call(
    shell::Responder& responder, const CallLog& call_log, tools::ToolResult<tools::DispatchedCall>& outcome)
{
    reply_to_call(responder, outcome);
    log_call_end(call_log, outcome);
}

// Steps 3 and 4 of a call whose request is ready: its opening log lines, then the dispatch, started when awaited. A
// plain function: the request passes through its stack into the dispatch's frame, never into the awaiting task's.
core::Task<tools::ToolResult<tools::DispatchedCall>> start_dispatch(
    std::shared_ptr<tools::ToolRegistry> registry, tools::ToolCallRequest request, CallLog& call_log)
{
    call_log = log_call_start(*registry, request);
    return tools::dispatch_tool_call_with_text(std::move(registry), std::move(request));
}

core::Task<tools::ToolResult<tools::DispatchedCall>> start_call(
    std::shared_ptr<tools::ToolRegistry> registry, Args& args, CallLog& call_log)
{
    return start_dispatch(std::move(registry), take_call_request(args), call_log);
}

// A scheduled call: its admission (a refusal is the reply, and the call writes no line), then steps 3 and 4 as for
// any call.
core::Task<void> scheduled_call(const CommandContext& context, std::shared_ptr<tools::ToolRegistry> registry,
    Args& args, const schedules::ScheduleToolContext& schedule, shell::Responder& responder)
{
    tools::ToolCallRequest request = take_call_request(args);
    auto admitted = co_await admit_scheduled_call(context, *registry, schedule, request);
    if (!admitted) {
        responder.reply_error(admitted.error().text());
        co_return;
    }
    CallLog call_log;
    auto outcome = co_await start_dispatch(std::move(registry), std::move(request), call_log);
    answer_call(responder, call_log, outcome);
}

} // namespace

std::string shorten_for_log(std::string_view text)
{
    if (text.size() <= kLogTextLimit)
        return std::string(text);
    const std::size_t kept = core::utf8_prefix_length(text, kLogTextLimit);
    return fmt::format("{}… [truncated, {} bytes total]", text.substr(0, kept), text.size());
}

std::string tool_input_log_line(const tools::ToolHandling& handling, const Json& input)
{
    if (handling.input == tools::InputLogging::Omitted)
        return "invoke_tool input=[omitted]";
    return "invoke_tool input=" + input.dump();
}

std::vector<std::string> tool_result_summary(
    const tools::ToolHandling& handling, const Json& result, bool file_transport)
{
    if (!file_transport)
        return summarise(handling, result);
    const Json* value = core::find_member(result, "value");
    if (!value)
        return {};
    return summarise(handling, *value);
}

core::PooledTask<void> invoke_tool_command(CommandContext context, Args args, shell::Responder& responder)
{
    auto registry = require_state<tools::ToolRegistry>(context);
    if (!registry) {
        responder.reply_error(registry.error().text());
        co_return;
    }

    // 1. The reported account: the dispatcher aligned it before this body ran (its row is Account::Aligned).

    // 2. A scheduled call's admission, in a task of its own.
    if (const auto* schedule = args.optional_named<schedules::ScheduleToolContext>("scheduleContext")) {
        co_await scheduled_call(context, std::move(*registry), args, *schedule, responder);
        co_return;
    }

    // 3 and 4.
    CallLog call_log;
    auto outcome = co_await start_call(std::move(*registry), args, call_log);
    answer_call(responder, call_log, outcome);
}

} // namespace zelvo::app
