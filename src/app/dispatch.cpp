#include "app/dispatch.h"

#include "app/account_change.h"
#include "app/account_commands.h"
#include "app/connector_commands.h"
#include "app/log_targets.h"
#include "app/mcp_server_commands.h"
#include "app/schedule_commands.h"
#include "app/settings_commands.h"
#include "app/skill_commands.h"
#include "app/theme.h"
#include "app/tool_approval_commands.h"
#include "app/tool_commands.h"
#include "app/window_commands.h"
#include "app_config/command_names.h"
#include "core/boundary.h"
#include "core/log.h"
#include "tools/registry/tool_registry.h"
#include "updater/update_state.h"

#include <cstring>
#include <exception>
#include <variant>

namespace zelvo::app {

namespace {

constexpr std::string_view kUnexpectedFailure = "the command failed unexpectedly";
// The argument that carries the account a page reports.
constexpr std::string_view kUserIdKey = "userId";

using app_config::Command;
using feature_flags::feature_flags_from_json;
using main_window::settings_open_source_from_json;
using schedules::run_status_from_json;
using schedules::schedule_from_json;
using schedules::schedule_tool_context_from_json;
using settings::app_settings_from_json;
using skills::cache_file_from_json;
using skills::retained_skill_from_json;
using skills::script_request_from_json;
using tools::connectors::mcp::mcp_server_config_from_json;
using tools::registry::tool_policy_from_json;

// The alignment of the connector commands: once the registry their bodies take is found.
constexpr AccountColumn kAlignedAfterRegistry = aligned(&needs_state<tools::ToolRegistry>);

// Name, arguments in the order they are taken, body, Frames::TopOnly for a command that only a page's top frame
// may call, and the account column. A body of type AtOnceBody makes the row run at once, a body of any task kind
// (TaskBody, TextTaskBody, ReplyingTaskBody) makes it a task.
// TopOnly: every command of the tool, connector, skill, schedule, window and notification owners that the hosted
// web app may call; their callers are the bridge scripts and the app's own top-level document, never an embedded
// frame.
// Aligned: the ten tool and connector commands that carry a "userId" and make it the active account (with
// "set_active_account", whose body reports the account itself, the commands that switch accounts). The skill and
// notification commands compare their "userId" with the active account instead and keep it.
constexpr CommandRow kCommands[] = {
    // Quick ask, settings overlay, notification settings, theme.
    { Command::InjectSearch, { text("query") }, inject_search_command },
    { Command::TakeQuickAsk, { text("nonce") }, take_quick_ask_command },
    { Command::HideSearch, {}, hide_search_command },
    { Command::CloseSettingsWindow, {}, close_settings_window_command },
    { Command::TakePendingSettingsTab, {}, take_pending_settings_tab_command },
    { Command::DesktopNotificationOpenSettings, {}, desktop_notification_open_settings_command },
    { Command::ReportWebTheme, { named<web_theme_from_json>("theme") }, report_web_theme_command },
    { Command::GetWebTheme, {}, get_web_theme_command },
    // Settings and feature flags.
    { Command::GetAppSettings, {}, get_app_settings_command },
    { Command::SaveAppSettings, { named<app_settings_from_json>("settings") }, save_app_settings_command },
    { Command::GetDesktopFeatureFlags, {}, get_desktop_feature_flags_command },
    { Command::SetDesktopFeatureFlags, { named<feature_flags_from_json>("flags") }, set_desktop_feature_flags_command },
    // Account, secure storage, sign-in, reset.
    { Command::SetActiveAccount, { text("userId") }, set_active_account_command },
    { Command::ClearActiveAccount, {}, clear_active_account_command },
    { Command::IsAccountSignedIn, {}, is_account_signed_in_command },
    { Command::IsSecureStorageAvailable, {}, is_secure_storage_available_command },
    { Command::StartBrowserLogin, { yes_no("redeem") }, start_browser_login_command },
    { Command::ResetLocalConfiguration, {}, reset_local_configuration_command },
    // Tools and connectors.
    { Command::InvokeTool,
        { text("connectorId"), text("toolName"), json("input"),
            optional_named<schedule_tool_context_from_json>("scheduleContext"), optional_yes_no("fileTransport"),
            optional_text("conversationId"), optional_text("userId") },
        invoke_tool_command, Frames::TopOnly, kAlignedAfterRegistry },
    { Command::RespondToolApproval, { text("requestId"), yes_no("approved"), optional_yes_no("always") },
        respond_tool_approval_command, Frames::TopOnly },
    { Command::AlwaysAllowTool, { text("connectorId"), text("toolName"), optional_text("userId") },
        always_allow_tool_command, Frames::Any, aligned(&admit_always_allow_tool) },
    { Command::SetToolPolicy,
        { text("connectorId"), text("toolName"), named<tool_policy_from_json>("policy"), optional_text("userId") },
        set_tool_policy_command, Frames::TopOnly, kAlignedAfterRegistry },
    { Command::SetConnectorEnabled, { text("connectorId"), yes_no("enabled"), optional_text("userId") },
        set_connector_enabled_command, Frames::TopOnly, kAlignedAfterRegistry },
    { Command::ConnectConnector,
        { text("connectorId"), optional_json("credentials"), optional_text("attemptId"), optional_text("userId") },
        connect_connector_command, Frames::TopOnly, kAlignedAfterRegistry },
    { Command::CancelConnectorConnection, { text("connectorId"), text("attemptId"), optional_text("userId") },
        cancel_connector_connection_command, Frames::TopOnly, kAlignedAfterRegistry },
    { Command::DisconnectConnector, { text("connectorId"), optional_text("userId") }, disconnect_connector_command,
        Frames::TopOnly, kAlignedAfterRegistry },
    { Command::GetToolRegistry, { optional_text("userId") }, get_tool_registry_command, Frames::TopOnly,
        kAlignedAfterRegistry },
    { Command::GetBuiltinTools, { optional_text("userId") }, get_builtin_tools_command, Frames::TopOnly,
        kAlignedAfterRegistry },
    { Command::SaveMcpServer, { named<mcp_server_config_from_json>("server"), optional_yes_no("featured") },
        save_mcp_server_command, Frames::TopOnly },
    { Command::RemoveMcpServer, { text("serverId"), optional_yes_no("featured") }, remove_mcp_server_command,
        Frames::TopOnly },
    { Command::PickDirectory, {}, pick_directory_command, Frames::TopOnly },
    { Command::RegisterScheduleExecutionContext,
        { text("runId"), text_list("connectorIds"), yes_no("autoApprove"), optional_text_list("readOnlyConnectorIds"),
            optional_text("userId") },
        register_schedule_execution_context_command, Frames::TopOnly, aligned(&admit_schedule_execution_context) },
    // Skills.
    { Command::SkillSyncBundle,
        { text("userId"), text("skillId"), text("revision"), named_list<cache_file_from_json>("files") },
        skill_sync_bundle_command, Frames::TopOnly },
    { Command::SkillCacheRetain, { text("userId"), named_list<retained_skill_from_json>("skills") },
        skill_cache_retain_command, Frames::TopOnly },
    { Command::SkillExecuteScript, { named<script_request_from_json>("request"), text("userId") },
        skill_execute_script_command, Frames::TopOnly },
    // Tool servers.
    { Command::ListMcpServers, {}, list_mcp_servers_command, Frames::TopOnly },
    // Schedules.
    { Command::ScheduleConnect, { text("accountId"), number("protocolVersion") }, schedule_connect_command,
        Frames::TopOnly },
    { Command::ScheduleReplace, { text("connectionId"), named_list<schedule_from_json>("schedules") },
        schedule_replace_command, Frames::TopOnly },
    { Command::ScheduleRunNow, { text("connectionId"), text("scheduleId") }, schedule_run_now_command,
        Frames::TopOnly },
    { Command::SchedulePending, { text("connectionId") }, schedule_pending_command, Frames::TopOnly },
    { Command::ScheduleUnsettled, { text("connectionId") }, schedule_unsettled_command, Frames::TopOnly },
    { Command::ScheduleReportStatus, { text("connectionId"), text("runId"), named<run_status_from_json>("status") },
        schedule_report_status_command, Frames::TopOnly },
    // Windows, notifications, PDF export, downloads.
    { Command::OpenSettingsWindow, { named<settings_open_source_from_json>("source"), optional_text("tab") },
        open_settings_window_command, Frames::TopOnly },
    { Command::DesktopNotificationShow, { text("title"), text("body"), text("userId") },
        desktop_notification_show_command, Frames::TopOnly },
    { Command::DesktopNotificationPermission, { yes_no("request") }, desktop_notification_permission_command,
        Frames::TopOnly },
    { Command::DesktopNotificationPermissionState, {}, desktop_notification_permission_state_command, Frames::TopOnly },
    { Command::ExportPdf, { text("html"), optional_text("title"), text("fileName") }, export_pdf_command,
        Frames::TopOnly },
    { Command::RevealDownload, { text("id") }, reveal_download_command, Frames::TopOnly },
};

constexpr std::size_t kCommandCount = std::size(kCommands);
constexpr std::size_t kMinNameLength = 10;
constexpr std::size_t kMaxNameLength = 37;

// Facts of the table that the matching and the pages rely on, checked when the program is compiled. (That each
// row holds one body, whose kind is its way of running, the row's variant ensures; that each named argument has its
// reader, the argument builders; function addresses cannot be compared in a constant expression under the
// sanitizers.)
constexpr bool table_is_sound()
{
    std::size_t at_once = 0;
    std::size_t top_only = 0;
    std::size_t aligned_rows = 0;
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        const auto& row = kCommands[i];
        if (row.name.size() < kMinNameLength || row.name.size() > kMaxNameLength)
            return false;
        // The shell sends names with a '.' to plug-ins: no command of ours may hold one.
        if (row.name.find('.') != std::string_view::npos)
            return false;
        at_once += row.runs() == Runs::AtOnce ? 1 : 0;
        top_only += row.frames == Frames::TopOnly ? 1 : 0;
        for (std::size_t j = i + 1; j < kCommandCount; ++j)
            if (kCommands[j].name == row.name)
                return false;
        auto specs = row.args.specs();
        std::size_t user_ids = 0;
        for (std::size_t a = 0; a < specs.size(); ++a) {
            for (std::size_t b = a + 1; b < specs.size(); ++b)
                if (specs[a].key == specs[b].key)
                    return false;
            if (specs[a].key == kUserIdKey && (specs[a].kind == ArgKind::Text || specs[a].kind == ArgKind::OptText))
                ++user_ids;
        }
        // An aligned row is a task (the alignment waits for the switch) and takes the account as a text.
        if (row.account == Account::Aligned) {
            if (row.runs() != Runs::Task || user_ids != 1)
                return false;
            ++aligned_rows;
        }
    }
    return at_once == 15 && top_only == 29 && aligned_rows == 10;
}
static_assert(kCommandCount == 48);
static_assert(table_is_sound(), "the command table breaks one of its rules");

// The rows take their names from app_config's list, which the permission catalog grants by: with one row per
// command and no name twice (table_is_sound), the table covers the list exactly.
static_assert(kCommandCount == app_config::kOwnCommands.size());

// The rows ordered by name length, and for each length the first of them: find_command compares only the rows
// whose names have the length of the given name.
struct LengthIndex {
    std::array<std::uint8_t, kCommandCount> rows {};
    std::array<std::uint8_t, kMaxNameLength + 2> first {}; // rows of length n: [first[n], first[n + 1])
};

constexpr LengthIndex make_length_index()
{
    LengthIndex index;
    std::array<std::size_t, kMaxNameLength + 2> count {};
    for (const auto& row : kCommands)
        ++count[row.name.size() + 1];
    for (std::size_t n = 1; n < count.size(); ++n)
        count[n] += count[n - 1];
    for (std::size_t n = 0; n < count.size(); ++n)
        index.first[n] = static_cast<std::uint8_t>(count[n]);
    for (std::size_t i = 0; i < kCommandCount; ++i)
        index.rows[count[kCommands[i].name.size()]++] = static_cast<std::uint8_t>(i);
    return index;
}
constexpr LengthIndex kByLength = make_length_index();

void report_failure(std::string_view command, std::string_view what)
{
    log::error(kLogTarget, "command {} failed unexpectedly: {}", command, what);
}

void send_reply(shell::Responder& responder, const Result<core::Json>& result)
{
    if (result)
        responder.reply_ok(*result);
    else
        responder.reply_error(result.error().text());
}

void run_at_once(const CommandRow& row, const shell::App& app, shell::InvokeRequest& request) noexcept
{
    core::guard_boundary(
        [&] {
            auto args = extract_args(row.name, row.args.specs(), request.args);
            if (!args) {
                request.responder.reply_error(args.error().text());
                return;
            }
            CommandContext context { app, std::move(request.caller), row.name };
            send_reply(request.responder, std::get<AtOnceBody>(row.body)(context, *args));
        },
        [&](std::string_view what) {
            report_failure(row.name, what);
            request.responder.reply_error(kUnexpectedFailure);
        });
}

// The account an aligned row's call reports: its "userId", a required or an optional text (table_is_sound).
const std::string* reported_account(const CommandRow& row, const Args& args)
{
    for (const auto& spec : row.args.specs()) {
        if (spec.key != kUserIdKey)
            continue;
        if (spec.kind == ArgKind::Text)
            return &args.text(spec.key);
        return args.optional_text(spec.key);
    }
    return nullptr;
}

// An aligned row's admission, then the alignment itself, made at once; the first failure is the call's reply. The
// side effects of an account change it made are left to the caller to await before the body runs.
AccountReport align_account(const CommandRow& row, const CommandContext& context, const Args& args)
{
    AccountReport report;
    if (row.admit) {
        report.outcome = row.admit(context);
        if (!report.outcome)
            return report;
    }
    if (const std::string* user_id = reported_account(row, args))
        report = report_account(context.app, *user_id);
    return report;
}

// A task body started on the call's context and arguments, moved in. Plain functions: what the body takes by value
// passes through their stack, never through the awaiting task's frame.
core::Task<Result<shell::JsonText>> start_body(TextTaskBody body, CommandContext& context, Args& args)
{
    return body(std::move(context), std::move(args));
}
core::Task<Result<core::Json>> start_body(TaskBody body, CommandContext& context, Args& args)
{
    return body(std::move(context), std::move(args));
}
core::Task<void> start_body(ReplyingTaskBody body, CommandContext& context, Args& args, shell::Responder& responder)
{
    return body(std::move(context), std::move(args), responder);
}

// Owns the call from its start to its one reply: its arguments are taken (not copied), the account aligned, the
// body run by its kind and its answer sent (a replying body sends its own). One task: a stray exception is caught
// in this frame and handed to a plain boundary guard.
core::PooledTask<void> run_task(const CommandRow* row, shell::App app, shell::InvokeRequest request)
{
    std::exception_ptr stray;
    try {
        auto args = extract_args(row->name, row->args.specs(), std::move(request.args));
        if (!args) {
            request.responder.reply_error(args.error().text());
            co_return;
        }
        CommandContext context { std::move(app), std::move(request.caller), row->name };
        if (row->account == Account::Aligned) {
            auto aligned = align_account(*row, context, *args);
            if (aligned.change)
                co_await std::move(*aligned.change);
            if (!aligned.outcome) {
                request.responder.reply_error(aligned.outcome.error().text());
                co_return;
            }
        }
        if (const auto* replying = std::get_if<ReplyingTaskBody>(&row->body)) {
            co_await start_body(*replying, context, *args, request.responder);
        } else if (const auto* text_task = std::get_if<TextTaskBody>(&row->body)) {
            auto text = co_await start_body(*text_task, context, *args);
            if (text)
                request.responder.reply_ok(std::move(*text));
            else
                request.responder.reply_error(text.error().text());
        } else {
            auto result = co_await start_body(std::get<TaskBody>(row->body), context, *args);
            send_reply(request.responder, result);
        }
    } catch (...) {
        stray = std::current_exception();
    }
    if (!stray)
        co_return;
    core::guard_boundary([&] { std::rethrow_exception(stray); },
        [&](std::string_view what) {
            report_failure(row->name, what);
            request.responder.reply_error(kUnexpectedFailure);
        });
}

} // namespace

std::span<const CommandRow> command_table()
{
    return kCommands;
}

const CommandRow* find_command(std::string_view name) noexcept
{
    const std::size_t length = name.size();
    if (length < kMinNameLength || length > kMaxNameLength)
        return nullptr;
    for (std::size_t i = kByLength.first[length]; i < kByLength.first[length + 1]; ++i) {
        const CommandRow& row = kCommands[kByLength.rows[i]];
        if (std::memcmp(row.name.data(), name.data(), length) == 0)
            return &row;
    }
    return nullptr;
}

bool handle_invoke(const shell::App& app, shell::InvokeRequest& request)
{
    if (auto update = app.try_state<updater::UpdateState>(); update && update->is_update_required()) {
        request.responder.reply_error(kUpdateRequiredError);
        return true;
    }
    return dispatch_command(app, request);
}

std::string top_frame_only_error(std::string_view command)
{
    return "command " + std::string(command) + " is only available to the top frame of a page";
}

bool dispatch_command(const shell::App& app, shell::InvokeRequest& request)
{
    const CommandRow* row = find_command(request.command);
    if (!row)
        return false;
    if (row->frames == Frames::TopOnly && !request.caller.source.main_frame) {
        request.responder.reply_error(top_frame_only_error(row->name));
        return true;
    }
    if (row->runs() == Runs::AtOnce)
        run_at_once(*row, app, request);
    else
        core::spawn_here(run_task(row, app, std::move(request)));
    return true;
}

} // namespace zelvo::app
