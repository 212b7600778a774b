#include "tools/dispatch/tool_dispatch.h"

#include "core/crypto.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/uuid.h"
#include "crash/crash.h"
#include "tools/approvals/approval_gate.h"
#include "tools/exposure/exposure.h"
#include "tools/result_store/tool_result_store.h"
#include "tools/sanitizer/invisible_chars.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

namespace zelvo::tools {

namespace {

using core::Json;

constexpr std::string_view kRegistryLogTarget = "zelvo_lib::tools::registry";
constexpr std::string_view kReadOnlyAccessRefusal = "Tool is not permitted by this scheduled task's read-only access";
constexpr std::string_view kImageInvalid = "[Tool image omitted: invalid data or image exceeds 5 MiB]";
constexpr std::string_view kImageLimit = "[Tool image omitted: unsupported MIME type or image output limit reached. "
                                         "Narrow a read-only query; do not repeat a write to recover output.]";
constexpr std::string_view kImageMissingData = "[Tool image omitted: missing image data]";

ToolResult<Json> wrap_for_transport(bool file_transport, Json value)
{
    if (!file_transport)
        return value;
    return Json { { "value", std::move(value) }, { "file_transport", true } };
}

// Step 2: the built-in reads of stored results. No policy, approval, exposure, activity or paging.
ToolResult<Json> answer_builtin_read(ToolResultStore& store, const ToolCallRequest& request)
{
    const auto session = store.session_number();
    ToolResult<Json> read;
    if (request.tool_name == "read")
        read = store.read_stored_result(session, request.input);
    else if (request.tool_name == "complete_file")
        read = store.complete_pending_file(session, request.input);
    else
        return tl::unexpected(ToolError::unknown_tool(request.tool_name));
    Json value = TRY(read);
    return wrap_for_transport(request.file_transport, std::move(value));
}

bool has_tool_read_only(const std::vector<ToolDefinition>& tools, std::string_view tool_name)
{
    for (const auto& tool : tools)
        if (tool.name == tool_name)
            return tool.read_only == true;
    return false;
}

// What the call needs of the account's state, read under one lock at step 7: whether the connector is disabled,
// the tool's stored policy, and how the tool's approval and always-allow entries compare with `current`, the
// connector's fingerprint of the tool (null when it has none), asked before the lock: nothing is copied out of it.
struct CallState {
    bool disabled { false };
    std::optional<ToolPolicy> stored_policy;
    // For an auto-approved tool with an approval entry: whether the entry is `current` (false when there is none).
    std::optional<bool> approved_is_current;
    // An always-allow entry under `current`, or any such entry when the connector has no fingerprint.
    bool always_allowed { false };
};

CallState read_call_state(
    const ToolRegistry& registry, const std::string& id, const std::string& tool, const std::string* current)
{
    return registry.read_state([&](const ConnectorState& state) {
        CallState found;
        found.disabled = state.disabled_connectors.contains(id);
        const auto entry_of
            = [&]<class Value>(const std::map<std::string, std::map<std::string, Value>>& table) -> const Value* {
            auto by_connector = table.find(id);
            if (by_connector == table.end())
                return nullptr;
            auto by_tool = by_connector->second.find(tool);
            return by_tool == by_connector->second.end() ? nullptr : &by_tool->second;
        };
        if (const ToolPolicy* policy = entry_of(state.tool_policies))
            found.stored_policy = *policy;
        if (found.stored_policy == ToolPolicy::AutoApprove)
            if (const std::string* approved = entry_of(state.approved_tools))
                found.approved_is_current = current && *approved == *current;
        if (const std::string* allowed = entry_of(state.always_allowed))
            found.always_allowed = !current || *allowed == *current;
        return found;
    });
}

// The effective policy of step 9, and whether a first fingerprint was recorded (then the state is persisted).
struct PolicyOutcome {
    ToolPolicy policy;
    bool recorded_fingerprint { false };
};

PolicyOutcome effective_policy(ToolRegistry& registry, const Connector& connector, const std::string& id,
    const std::string& tool, bool read_only, const CallState& call_state, const std::string* current)
{
    auto stored = call_state.stored_policy;
    bool recorded = false;
    if (stored == ToolPolicy::AutoApprove && current) {
        // A tool server's tool keeps its auto-approval only while its definition is the one the user approved.
        if (call_state.approved_is_current) {
            if (!*call_state.approved_is_current)
                stored.reset();
        } else {
            // No approved definition when the state was read: record this one, unless one came meanwhile.
            enum class Match : std::uint8_t { Same, None, Different };
            const auto match = registry.change_state([&](ConnectorState& state) {
                auto& approved = state.approved_tools[id];
                auto known = approved.find(tool);
                if (known == approved.end()) {
                    approved.emplace(tool, *current);
                    return Match::None;
                }
                return known->second == *current ? Match::Same : Match::Different;
            });
            if (match == Match::None)
                recorded = true;
            else if (match == Match::Different)
                stored.reset();
        }
    }
    if (stored)
        return { *stored, recorded };
    if (read_only)
        return { ToolPolicy::AutoApprove, recorded };
    const auto listed = connector.shared_tools();
    for (const auto& definition : *listed)
        if (definition.name == tool)
            return { definition.policy, recorded };
    return { ToolPolicy::Ask, recorded };
}

StartedCall failed_call(ToolError error)
{
    co_return tl::unexpected(std::move(error));
}

// One attempt of step 14, started when awaited (at once, by the dispatch), with `input` copied when the caller keeps
// it for another attempt, else moved. The connector is looked at through its registry entry, so that a connector
// taken out meanwhile is not called; the caller holds that entry, and with it the connector, until the call ends.
StartedCall call_connector(const ConnectorHandle& handle, const ToolCallRequest& request, Json& input, bool keep_input)
{
    if (handle->retired.load())
        return failed_call(ToolError::retired());
    const auto& connector = *handle->connector;
    Json given = keep_input ? Json(input) : std::move(input);
    if (request.read_only_access)
        return connector.call_tool_read_only(request.tool_name, std::move(given));
    return connector.call_tool_while_held(request.tool_name, std::move(given));
}

bool is_image_item(const Json& item)
{
    if (!item.is_object())
        return false;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string())
        return false;
    if (*type == "image")
        return true;
    if (*type != "resource")
        return false;
    auto resource = item.find("resource");
    if (resource == item.end() || !resource->is_object() || !resource->contains("blob"))
        return false;
    auto mime = resource->find("mimeType");
    if (mime == resource->end() || !mime->is_string())
        return false;
    const auto& text = mime->get_ref<const std::string&>();
    return text.size() > 5 && text.starts_with("image/");
}

Json text_item(std::string text)
{
    return Json { { "text", std::move(text) }, { "type", "text" } };
}

// Step 18.2: each image item of the result becomes a text placeholder; the valid ones within the limits travel as
// stored files. Runs under the store's hold; a store error fails the whole call.
ToolResult<std::vector<Json>> take_images(
    StoreHold& hold, std::string_view connector_id, PreviewForm preview, Json& content)
{
    std::vector<Json> files;
    std::size_t kept_bytes = 0;
    std::size_t position = 0;
    for (auto& item : content) {
        ++position;
        if (!is_image_item(item))
            continue;
        // The item is replaced at once; its image data moves to the source.
        Json source = item.contains("resource") ? std::move(item["resource"]) : std::move(item);
        item = text_item(fmt::format("[Tool image {} provided separately]", position));
        const std::string* data = nullptr;
        if (source.is_object())
            data = core::find_string_member(source, source.contains("data") ? "data" : "blob");
        if (!data) {
            item = text_item(std::string(kImageMissingData));
            continue;
        }
        const std::string* mime = core::find_string_member(source, "mimeType");
        const std::string* uri = core::find_string_member(source, "uri");
        std::string path = uri ? *uri : fmt::format("{} image {}", connector_id, position);
        item = text_item(fmt::format("[Tool image {} provided separately: {}]", position, path));

        std::size_t size = 0;
        bool valid = data->size() <= kMaxFileBase64Chars;
        if (valid) {
            auto decoded = core::base64_decode(*data);
            valid = decoded && !decoded->empty() && decoded->size() <= kMaxImageBytes;
            if (valid)
                size = decoded->size();
        }
        if (!valid) {
            item = text_item(std::string(kImageInvalid));
            continue;
        }
        if (!mime || !mime->starts_with("image/") || files.size() >= kMaxImagesPerResult
            || kept_bytes + size > kMaxImageBytesPerResult) {
            item = text_item(std::string(kImageLimit));
            continue;
        }
        auto file_id = core::uuid_v4();
        if (!file_id)
            return tl::unexpected(ToolError::execution_failed(file_id.error().text()));
        Json file = Json::object();
        file["binary"] = true;
        file["data"] = *data;
        file["file_id"] = std::move(*file_id);
        file["mime_type"] = *mime;
        file["name"] = fmt::format("tool-image-{}", position);
        file["path"] = std::move(path);
        file["size"] = size;
        file["type"] = "zelvo_file";
        files.push_back(TRY(hold.register_pending_file(connector_id, std::move(file), preview)));
        kept_bytes += size;
    }
    return files;
}

bool is_storable_whole_file(const Json& result)
{
    if (!result.is_object())
        return false;
    const std::string* type = core::find_string_member(result, "type");
    const std::string* path = core::find_string_member(result, "path");
    const std::string* data = core::find_string_member(result, "data");
    return type && *type == "zelvo_file" && path && path->size() <= kMaxFilePathBytes && data
        && data->size() <= kMaxFileBase64Chars;
}

bool has_image_items(const Json& result)
{
    if (!result.is_object())
        return false;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array())
        return false;
    for (const auto& item : *content)
        if (is_image_item(item))
            return true;
    return false;
}

PreviewForm preview_form(const ToolHandling& handling)
{
    return handling.normalised_previews ? PreviewForm::Normalised : PreviewForm::AsIs;
}

// Step 18 for a success with the file transport, in the shape the connector asked for when the result has it.
ToolResult<Json> shape_for_file_transport(ToolResultStore& store, std::uint64_t session, const ToolCallRequest& request,
    const ToolHandling& handling, Json result)
{
    const std::string& connector_id = request.connector_id;
    const PreviewForm preview = preview_form(handling);
    FileShape shape = FileShape::Plain;
    if (handling.file_shape == FileShape::WholeFile && is_storable_whole_file(result))
        shape = FileShape::WholeFile;
    else if (handling.file_shape == FileShape::ImageItems && has_image_items(result))
        shape = FileShape::ImageItems;

    std::vector<Json> files;
    auto held = store.with_session(session, [&](StoreHold& hold) -> ToolResult<std::optional<Json>> {
        if (shape == FileShape::WholeFile)
            return std::optional<Json>(TRY(hold.register_pending_file(connector_id, std::move(result), preview)));
        if (shape == FileShape::ImageItems)
            files = TRY(take_images(hold, connector_id, preview, result["content"]));
        return std::optional<Json>();
    });
    auto descriptor = TRY(held);
    if (descriptor)
        return Json { { "value", std::move(*descriptor) }, { "file_transport", true } };

    if (shape == FileShape::ImageItems) {
        auto error_member = result.find("isError");
        const bool is_error = error_member != result.end() && *error_member == true;
        auto paged = store.store_tool_result(session, connector_id, std::move(result), preview);
        Json text = TRY(paged);
        Json value = Json::object();
        value["files"] = std::move(files);
        value["isError"] = is_error;
        value["text"] = std::move(text);
        value["type"] = "zelvo_tool_result";
        return Json { { "value", std::move(value) }, { "file_transport", true } };
    }
    auto paged = store.store_tool_result(session, connector_id, std::move(result), preview);
    Json value = TRY(paged);
    return Json { { "value", std::move(value) }, { "file_transport", true } };
}

// Step 18; the paging step leaves in `written` the text it wrote of a value it returns as it is.
ToolResult<Json> shape_outcome(ToolResultStore& store, std::uint64_t session, const ToolCallRequest& request,
    const ToolHandling& handling, ToolResult<Json> outcome, std::optional<std::string>& written)
{
    Json value = TRY(outcome);
    if (session == 0)
        return wrap_for_transport(request.file_transport, std::move(value));
    if (!request.file_transport)
        return store.store_tool_result(
            session, request.connector_id, std::move(value), preview_form(handling), &written);
    return shape_for_file_transport(store, session, request, handling, std::move(value));
}

ToolResult<DispatchedCall> shaped_call(ToolResultStore& store, std::uint64_t session, const ToolCallRequest& request,
    const ToolHandling& handling, ToolResult<Json> outcome)
{
    std::optional<std::string> written;
    auto shaped = shape_outcome(store, session, request, handling, std::move(outcome), written);
    Json value = TRY(shaped);
    return DispatchedCall { std::move(value), std::move(written) };
}

ToolResult<DispatchedCall> without_text(ToolResult<Json> outcome)
{
    Json value = TRY(outcome);
    return DispatchedCall { std::move(value), std::nullopt };
}

// What steps 3 to 9 found, and step 13's decision, for the steps after them. The handle keeps the connector for the
// whole call. It lives in the dispatch's frame, which comes from the frame cache (core/pooled_task.h) whatever its
// size up to 2 KiB, so that the call makes no allocation of its own for it.
struct CheckedCall {
    explicit CheckedCall(ConnectorHandle handle_)
        : handle(std::move(handle_))
    {
    }

    ConnectorHandle handle;
    ToolExposure tool_exposure;
    ToolHandling handling;
    std::string id; // the connector's own id, for the state lookups
    CallState call_state;
    PolicyOutcome policy { ToolPolicy::Ask, false };
    // Step 13: whether the user is asked, and the reason the exposure rules give.
    bool ask { false };
    std::optional<approvals::ApprovalReason> reason;
};

// Steps 3 to 9, into `checked`; persisting a first recorded fingerprint and refusing a disabled tool are the caller's.
ToolResult<void> check_call(ToolRegistry& registry, const ToolCallRequest& request, std::optional<CheckedCall>& checked)
{
    // 3. Lookup.
    ConnectorHandle handle = registry.find_connector(request.connector_id);
    if (!handle)
        return tl::unexpected(ToolError::unknown_connector(request.connector_id));
    const Connector& connector = *handle->connector;
    const std::string& tool = request.tool_name;

    // 4. Exposure of the tool, and how the connector wants this call handled.
    ToolExposure tool_exposure = connector.tool_exposure(tool);
    const ToolHandling handling = connector.tool_handling(tool, request.input);
    const bool read_only_call = connector.is_read_only_call(tool, request.input);
    if (read_only_call)
        tool_exposure.read_only_call = true;

    // 5. The connector's own id, for the state lookups.
    std::string id(connector.id());

    // 6. Read-only access of a scheduled run.
    if (request.read_only_access && !has_tool_read_only(*connector.shared_tools(), tool))
        return tl::unexpected(ToolError::access_denied(std::string(kReadOnlyAccessRefusal)));

    // 7. Enabled; with it, under the same lock, what steps 9 and 11 need of the state, compared with the
    // connector's fingerprint of the tool (held in its tool list, not copied).
    const auto fingerprint = connector.shared_tool_fingerprint(tool);
    CallState call_state = read_call_state(registry, id, tool, fingerprint.get());
    if (call_state.disabled)
        return tl::unexpected(ToolError::connector_disabled());

    // 8. Ready.
    if (auto status = connector.status())
        return tl::unexpected(ToolError::not_ready(std::move(*status)));

    // A name the connector has no tool of fails here, before any policy or prompt: the user is never asked to
    // approve a call that can only fail.
    if (!connector.offers_tool(tool))
        return tl::unexpected(ToolError::unknown_tool(tool));

    // 9. Policy.
    checked.emplace(std::move(handle));
    checked->tool_exposure = tool_exposure;
    checked->handling = handling;
    checked->id = std::move(id);
    checked->call_state = call_state;
    checked->policy = effective_policy(
        registry, connector, checked->id, tool, read_only_call, checked->call_state, fingerprint.get());
    return {};
}

// Steps 10 to 12, and whether step 13 asks (left in `checked`).
ToolResult<void> decide_approval_of(
    ToolRegistry& registry, CheckedCall& checked, const ToolCallRequest& request, const exposure::ExposureScope& scope)
{
    const Connector& connector = *checked.handle->connector;
    const std::string& tool = request.tool_name;

    // 10 and 11. Exposure rules, for a tool the user always allows without what that permits.
    const std::optional<CallDestination> destination = connector.call_destination(tool, request.input);
    const auto requirement = exposure::decide_approval(registry,
        exposure::CallFacts { .scope = scope,
            .exposure = checked.tool_exposure,
            .input = request.input,
            .attached_connector_ids = request.attached_connector_ids,
            .destination = destination,
            .always_allowed = checked.call_state.always_allowed });

    // 12. Refusal.
    if (const auto* refusal = std::get_if<exposure::RefuseCall>(&requirement)) {
        log::info(kRegistryLogTarget, "refused {}.{}: {}", checked.id, tool, refusal->text);
        return tl::unexpected(ToolError::access_denied(refusal->text));
    }

    // 13. Approval.
    if (const auto* asked = std::get_if<exposure::AskApproval>(&requirement)) {
        checked.ask = true;
        checked.reason = asked->reason;
    } else if (checked.policy.policy == ToolPolicy::Ask && !request.auto_approve) {
        checked.ask = true;
    }
    return {};
}

// The conversation id the page gave with the call: the scope's when the scope took it, else the request's own.
std::optional<std::string> conversation_of(const exposure::ExposureScope& scope, const ToolCallRequest& request)
{
    if (const auto* conversation = std::get_if<exposure::ConversationScope>(&scope))
        return conversation->id;
    return request.conversation_id;
}

// Step 13's question to the user, and what an "always" answer changes.
core::Task<ToolResult<void>> ask_approval(std::shared_ptr<ToolRegistry> registry, std::string id,
    const ToolCallRequest& request, const exposure::ExposureScope& scope,
    std::optional<approvals::ApprovalReason> reason)
{
    auto gate = registry->approval_gate();
    if (!gate) {
        crash::send_crash_message("zelvo.approvals", "Approval gate missing");
        log::error(kRegistryLogTarget, "no approval gate wired; denying 'ask' tool call");
        co_return tl::unexpected(ToolError::not_approved());
    }
    const bool hidden_text = reason && reason->kind == "hidden_text";
    approvals::ApprovalQuestion question { .connector_id = id,
        .tool_name = request.tool_name,
        .input = request.input,
        .reason = std::move(reason),
        .conversation_id = conversation_of(scope, request) };
    const auto decision = co_await gate->request_approval(std::move(question));
    if (decision == approvals::ApprovalDecision::Deny)
        co_return tl::unexpected(ToolError::not_approved());
    if (decision == approvals::ApprovalDecision::ApproveAlways && !hidden_text) {
        registry->apply_tool_policy(id, request.tool_name, ToolPolicy::AutoApprove);
        co_await registry->persist_registry_state();
        if (auto host = registry_host(*registry))
            host->connector_changed(id);
    }
    co_return ToolResult<void> {};
}

// Step 15 for a success: its strings are cleaned. An error's text is bounded where the call leaves the road
// (dispatch_tool_call_with_text), whichever step failed.
void clean_outcome(ToolResult<Json>& outcome)
{
    if (outcome)
        sanitize_json_strings(*outcome, [](std::string_view text) { return strip_tags_and_selectors(text); });
}

// Steps 1 to 18 of one call. Its errors leave unbounded: the caller bounds every one of them.
core::PooledTask<ToolResult<DispatchedCall>> run_call(std::shared_ptr<ToolRegistry> registry, ToolCallRequest request)
{
    // The steps that never wait run in plain functions: this frame keeps only what lives across a wait.

    // 1. Scope. A conversation's scope takes the request's conversation id (conversation_of gives it back).
    const auto scope = exposure::exposure_scope(request.run_id, std::move(request.conversation_id));

    // 2. Built-in reads.
    if (request.connector_id == kToolResultsConnector)
        co_return without_text(answer_builtin_read(*registry->result_store(), request));

    // 3 to 9.
    std::optional<CheckedCall> checked;
    auto found = check_call(*registry, request, checked);
    CO_TRY(found);
    if (checked->policy.recorded_fingerprint)
        co_await registry->persist_registry_state();
    if (checked->policy.policy == ToolPolicy::Disable)
        co_return tl::unexpected(ToolError::tool_disabled());

    // 10 to 13.
    auto decided = decide_approval_of(*registry, *checked, request, scope);
    CO_TRY(decided);
    if (checked->ask) {
        auto approved = co_await ask_approval(registry, checked->id, request, scope, std::move(checked->reason));
        CO_TRY(approved);
    }

    // 14. Call, once more after closing the session when the first attempt found the connector unreachable.
    const std::uint64_t session = registry->result_store()->session_number();
    // Only a connector with a session may need the input for a second attempt; the others are given it.
    ConnectorSession* connector_session = checked->handle->connector->session();
    auto outcome = co_await call_connector(checked->handle, request, request.input, connector_session != nullptr);
    if (!outcome && outcome.error().kind() == ToolErrorKind::Unreachable) {
        if (connector_session) {
            co_await connector_session->close();
            outcome = co_await call_connector(checked->handle, request, request.input, true);
        }
    }

    // 15. Cleaning of a success; an error is bounded on its way out.
    clean_outcome(outcome);

    // 16. What the call exposed.
    if (exposure::note_exposure(*registry, scope, checked->tool_exposure, outcome))
        co_await registry->persist_registry_state();

    // 17. Activity, for connectors that connect.
    const Connector& connector = *checked->handle->connector;
    if (connector.setup() || connector.session()) {
        if (outcome) {
            if (registry->note_success(request.connector_id))
                co_await registry->persist_registry_state();
        } else if (outcome.error().kind() == ToolErrorKind::Unreachable) {
            // The activity keeps the message for the settings page: bounded as the call's reply will be.
            ToolError recorded = ToolError(outcome.error()).bounded();
            registry->record_failure(request.connector_id, recorded.code(), recorded.message());
        }
    }

    // 18. Shaping.
    co_return shaped_call(*registry->result_store(), session, request, checked->handling, std::move(outcome));
}

} // namespace

ToolHandling call_handling(const ToolRegistry& registry, const ToolCallRequest& request)
{
    if (request.connector_id == kToolResultsConnector)
        return kToolResultsHandling;
    ConnectorHandle handle = registry.find_connector(request.connector_id);
    if (!handle)
        return kUnregisteredHandling;
    return handle->connector->tool_handling(request.tool_name, request.input);
}

core::Task<ToolResult<Json>> dispatch_tool_call(std::shared_ptr<ToolRegistry> registry, ToolCallRequest request)
{
    auto outcome = co_await dispatch_tool_call_with_text(std::move(registry), std::move(request));
    DispatchedCall call = CO_TRY(outcome);
    co_return std::move(call.value);
}

core::PooledTask<ToolResult<DispatchedCall>> dispatch_tool_call_with_text(
    std::shared_ptr<ToolRegistry> registry, ToolCallRequest request)
{
    // The one exit of the road: every error, whichever step refused or failed, leaves with its text cleaned and
    // bounded.
    auto outcome = co_await run_call(std::move(registry), std::move(request));
    if (!outcome)
        co_return tl::unexpected(std::move(outcome).error().bounded());
    co_return outcome;
}

} // namespace zelvo::tools
