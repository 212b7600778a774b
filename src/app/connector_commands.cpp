#include "app/connector_commands.h"

#include "app/connector_telemetry.h"
#include "app/log_targets.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "core/text.h"
#include "shell/backend.h"
#include "shell/services.h"
#include "shell/window_labels.h"
#include "tools/assembly/tool_servers.h"
#include "tools/connectors/mcp/mcp_server_config.h"
#include "tools/registry/connector_operations.h"
#include "tools/registry/connectors_changed.h"
#include "tools/registry/registry_view.h"
#include "tools/registry/tool_registry.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace zelvo::app {

namespace {

using core::Json;
using tools::ToolPolicy;
using tools::ToolRegistry;

// The connector ids and tool names that the state commands keep in connector_state.json. Real ones are far
// shorter (a tool server's connector id is "mcp-" and a server id of at most 256 bytes); the bound keeps a page
// from growing the file past what its loader reads.
constexpr std::size_t kMaxStateKeyBytes = 512;

// Refuses the call, before it changes anything, when one of the text arguments `keys` passes the bound.
Result<void> require_state_keys_bounded(const Args& args, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys) {
        if (args.text(key).size() > kMaxStateKeyBytes)
            return fail(std::string(key) + " is too long: at most " + std::to_string(kMaxStateKeyBytes) + " bytes");
    }
    return {};
}

std::optional<std::string> optional_text_of(const Args& args, std::string_view key)
{
    if (const std::string* text = args.optional_text(key))
        return *text;
    return std::nullopt;
}

void announce_connector(ToolRegistry& registry, const std::string& connector_id)
{
    if (auto host = registry.host())
        host->connector_changed(connector_id);
}

// A catalogue connector whose first success was gained or lost: the pages count it as added or removed.
void send_telemetry(const CommandContext& context, const std::string& connector_id, bool before, bool after)
{
    if (tools::connectors::mcp::is_tool_server_connector(connector_id) || before == after)
        return;
    send_connector_telemetry(context.app, before ? "removed" : "added", true);
}

// Steps shared by the three state commands once the state changed in memory: the account, the file, the event.
core::Task<Result<Json>> write_changed_state(const CommandContext& context, std::shared_ptr<ToolRegistry> registry)
{
    auto active = CO_TRY(require_state<account::ActiveAccount>(context));
    auto account = CO_TRY(require_account_id(*active));
    Result<void> written;
    if (auto host = registry->host()) {
        written = co_await host->save_state(std::move(account), *registry);
    } else {
        auto write = [account = std::move(account), state = registry->snapshot_state()] {
            return tools::save_connector_state(account, state);
        };
        written = co_await core::spawn_blocking(std::move(write));
    }
    CO_TRY(written);
    tools::notify_connectors_changed(context.app);
    co_return Json(nullptr);
}

// The path as the page gets it: a text whose invalid UTF-8 is replaced.
std::string display_path(const std::string& path)
{
    if (core::is_valid_utf8(path))
        return path;
    const std::string quoted = Json(path).dump(-1, ' ', false, Json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

} // namespace

Result<account::AccountId> require_account_id(const account::ActiveAccount& active)
{
    if (auto account = account::active_account_id(active))
        return std::move(*account);
    return fail("no account is signed in");
}

core::Task<Result<Json>> connect_connector_command(CommandContext context, Args args)
{
    auto registry = CO_TRY(require_state<ToolRegistry>(context));
    const std::string connector_id = args.text("connectorId");
    std::optional<Json> credentials;
    if (const Json* given = args.optional_json("credentials"); given && !given->is_null())
        credentials = *given;
    auto attempt_id = optional_text_of(args, "attemptId");

    const bool before = registry->has_succeeded_once(connector_id);
    auto connected = co_await tools::run_connect(registry, connector_id, std::move(credentials), false, attempt_id);
    if (!connected) {
        log::warn(kToolCommandsLogTarget, "connect_connector {} failed: {}", connector_id, connected.error().code());
        co_return fail(connected.error().message());
    }
    announce_connector(*registry, connector_id);
    send_telemetry(context, connector_id, before, registry->has_succeeded_once(connector_id));
    co_return Json(nullptr);
}

core::Task<Result<Json>> cancel_connector_connection_command(CommandContext context, Args args)
{
    auto registry = CO_TRY(require_state<ToolRegistry>(context));
    auto record = registry->operation_record(args.text("connectorId"));
    record->mark_cancelled(args.text("attemptId"));
    record->wake();
    co_return Json(nullptr);
}

core::Task<Result<Json>> disconnect_connector_command(CommandContext context, Args args)
{
    auto registry = CO_TRY(require_state<ToolRegistry>(context));
    const std::string connector_id = args.text("connectorId");
    const bool before = registry->has_succeeded_once(connector_id);
    // A connector with credentials to forget stops a running connect (a sign-in waiting for the browser, a warm-up
    // of a server that never ends its tool list) rather than refusing; the disconnect of any other connector fails
    // anyway, so it leaves a running connect alone.
    auto permit = registry->try_begin_operation(connector_id);
    if (const auto handle = registry->find_connector(connector_id); !permit && handle && handle->connector->setup())
        permit = co_await registry->begin_change_stopping_connect(connector_id);
    if (!permit)
        co_return fail(permit.error().message());
    auto disconnected = co_await tools::run_disconnect(registry, connector_id);
    if (!disconnected)
        co_return fail(disconnected.error().message());
    announce_connector(*registry, connector_id);
    send_telemetry(context, connector_id, before, registry->has_succeeded_once(connector_id));
    co_return Json(nullptr);
}

core::Task<Result<Json>> set_connector_enabled_command(CommandContext context, Args args)
{
    CO_TRY(require_state_keys_bounded(args, { "connectorId" }));
    auto registry = CO_TRY(require_state<ToolRegistry>(context));
    registry->set_enabled_state(args.text("connectorId"), args.yes_no("enabled"));
    auto written = co_await write_changed_state(context, registry);
    co_return written;
}

core::Task<Result<Json>> set_tool_policy_command(CommandContext context, Args args)
{
    CO_TRY(require_state_keys_bounded(args, { "connectorId", "toolName" }));
    auto registry = CO_TRY(require_state<ToolRegistry>(context));
    registry->apply_tool_policy(args.text("connectorId"), args.text("toolName"), args.named<ToolPolicy>("policy"));
    auto written = co_await write_changed_state(context, registry);
    co_return written;
}

Result<void> admit_always_allow_tool(const CommandContext& context)
{
    if (context.caller.webview_label != shell::kSettingsOverlayLabel)
        return fail("tools can only be always allowed from Settings");
    return needs_state<ToolRegistry>(context);
}

core::Task<Result<Json>> always_allow_tool_command(CommandContext context, Args args)
{
    CO_TRY(require_state_keys_bounded(args, { "connectorId", "toolName" }));
    auto registry = CO_TRY(require_state<ToolRegistry>(context));
    const std::string connector_id = args.text("connectorId");
    const std::string tool_name = args.text("toolName");
    const auto fingerprint = registry->tool_fingerprint(connector_id, tool_name);
    registry->change_state([&](tools::ConnectorState& state) {
        state.tool_policies[connector_id][tool_name] = ToolPolicy::AutoApprove;
        auto& approved = state.approved_tools[connector_id];
        if (fingerprint)
            approved[tool_name] = *fingerprint;
        else
            approved.erase(tool_name);
        state.always_allowed[connector_id][tool_name] = fingerprint.value_or(std::string());
    });
    auto written = co_await write_changed_state(context, registry);
    co_return written;
}

core::PooledTask<Result<shell::JsonText>> get_tool_registry_command(CommandContext context, Args)
{
    auto registry = CO_TRY(require_state<ToolRegistry>(context));
    auto view = tools::connector_manifests(*registry);
    if (view.recorded_fingerprint)
        co_await registry->persist_registry_state();
    if (!view.text)
        co_return fail(shell::unwritable_reply_error(view.text.error().text()));
    co_return shell::JsonText { std::move(*view.text) };
}

core::Task<Result<Json>> get_builtin_tools_command(CommandContext context, Args)
{
    auto registry = CO_TRY(require_state<ToolRegistry>(context));
    co_return tools::builtin_tools(*registry);
}

core::Task<Result<Json>> pick_directory_command(CommandContext context, Args)
{
    auto channel = core::make_oneshot<std::vector<std::string>>();
    auto receiver = std::move(channel.second);
    auto shared = std::make_shared<core::OneshotSender<std::vector<std::string>>>(std::move(channel.first));
    shell::FileDialog dialog;
    dialog.title = "Select folder";
    dialog.directory = true;
    // The dialog waits for the user on the shell's side; this task waits for the answer without blocking.
    context.app.backend().dialogs().pick_files(
        std::move(dialog), [shared](std::vector<std::string> paths) { shared->send(std::move(paths)); });
    auto answer = co_await receiver.recv();
    auto picked = CO_TRY(answer);
    if (picked.empty())
        co_return Json(nullptr);
    co_return Json(display_path(picked.front()));
}

Result<Json> list_mcp_servers_command(CommandContext& context, const Args&)
{
    auto active = TRY(require_state<account::ActiveAccount>(context));
    auto account = TRY(require_account_id(*active));
    auto servers = TRY(tools::assembly::saved_tool_servers(account));
    Json list = Json::array();
    for (const auto& server : servers)
        list.push_back(tools::connectors::mcp::mcp_server_config_to_json(server));
    return list;
}

} // namespace zelvo::app
