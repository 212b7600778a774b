/*
 * Keeps the program's own commands in one enum and one constexpr table of {enumerator, name,
 * permission} rows, and makes the compiler check that the two agree. The table is in byte order of
 * the command name and the enum follows it, so each enumerator's value is its row index.
 * command_name relies on that to find a name by plain indexing. Everything here is constexpr and
 * read-only, and a mismatch stops the build instead of showing up at run time.
 */
#pragma once
// The program's own commands: the one list of their names, each with the permission that allows it. The command
// dispatcher names its rows by `Command` and takes the names from here; the permission catalog and the tests read
// this list too, so a command's name is written only here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelvo::app_config {

// One enumerator per command, in the order of kOwnCommands.
enum class Command : std::uint8_t {
    // Values run from 0 (AlwaysAllowTool) to 47 (TakeQuickAsk), one per row of kOwnCommands. A new
    // command needs three things: an enumerator here, a row at the same position below, and the
    // declared size of kOwnCommands raised by one. std::uint8_t leaves room for 256 values.
    AlwaysAllowTool,
    CancelConnectorConnection,
    ClearActiveAccount,
    CloseSettingsWindow,
    ConnectConnector,
    DesktopNotificationOpenSettings,
    DesktopNotificationPermission,
    DesktopNotificationPermissionState,
    DesktopNotificationShow,
    DisconnectConnector,
    ExportPdf,
    GetAppSettings,
    GetBuiltinTools,
    GetDesktopFeatureFlags,
    GetToolRegistry,
    GetWebTheme,
    HideSearch,
    InjectSearch,
    InvokeTool,
    IsAccountSignedIn,
    IsSecureStorageAvailable,
    ListMcpServers,
    OpenSettingsWindow,
    PickDirectory,
    RegisterScheduleExecutionContext,
    RemoveMcpServer,
    ReportWebTheme,
    ResetLocalConfiguration,
    RespondToolApproval,
    RevealDownload,
    SaveAppSettings,
    SaveMcpServer,
    ScheduleConnect,
    SchedulePending,
    ScheduleReplace,
    ScheduleReportStatus,
    ScheduleRunNow,
    ScheduleUnsettled,
    SetActiveAccount,
    SetConnectorEnabled,
    SetDesktopFeatureFlags,
    SetToolPolicy,
    SkillCacheRetain,
    SkillExecuteScript,
    SkillSyncBundle,
    StartBrowserLogin,
    TakePendingSettingsTab,
    TakeQuickAsk,
};

// One table row. name and permission view string literals, so a row owns no storage and the whole
// table can be a constexpr array.
struct OwnCommand {
    Command id;
    std::string_view name; // as the page calls it: "get_app_settings"
    std::string_view permission; // the own permission that allows it: "allow-get-app-settings"
};

// In byte order of the name. Three permissions allow two commands each (connect_connector with
// cancel_connector_connection, the two feature-flag calls, the two notification-permission calls), so the 48
// commands have 45 permissions.
inline constexpr std::array<OwnCommand, 48> kOwnCommands { {
    { Command::AlwaysAllowTool, "always_allow_tool", "allow-always-allow-tool" },
    { Command::CancelConnectorConnection, "cancel_connector_connection", "allow-connect-connector" },
    { Command::ClearActiveAccount, "clear_active_account", "allow-clear-active-account" },
    { Command::CloseSettingsWindow, "close_settings_window", "allow-close-settings-window" },
    { Command::ConnectConnector, "connect_connector", "allow-connect-connector" },
    { Command::DesktopNotificationOpenSettings, "desktop_notification_open_settings",
        "allow-desktop-notification-open-settings" },
    { Command::DesktopNotificationPermission, "desktop_notification_permission",
        "allow-desktop-notification-permission" },
    { Command::DesktopNotificationPermissionState, "desktop_notification_permission_state",
        "allow-desktop-notification-permission" },
    { Command::DesktopNotificationShow, "desktop_notification_show", "allow-desktop-notification-show" },
    { Command::DisconnectConnector, "disconnect_connector", "allow-disconnect-connector" },
    { Command::ExportPdf, "export_pdf", "allow-export-pdf" },
    { Command::GetAppSettings, "get_app_settings", "allow-get-app-settings" },
    { Command::GetBuiltinTools, "get_builtin_tools", "allow-get-builtin-tools" },
    { Command::GetDesktopFeatureFlags, "get_desktop_feature_flags", "allow-desktop-feature-flags" },
    { Command::GetToolRegistry, "get_tool_registry", "allow-get-tool-registry" },
    { Command::GetWebTheme, "get_web_theme", "allow-get-web-theme" },
    { Command::HideSearch, "hide_search", "allow-hide-search" },
    { Command::InjectSearch, "inject_search", "allow-inject-search" },
    { Command::InvokeTool, "invoke_tool", "allow-invoke-tool" },
    { Command::IsAccountSignedIn, "is_account_signed_in", "allow-is-account-signed-in" },
    { Command::IsSecureStorageAvailable, "is_secure_storage_available", "allow-is-secure-storage-available" },
    { Command::ListMcpServers, "list_mcp_servers", "allow-list-mcp-servers" },
    { Command::OpenSettingsWindow, "open_settings_window", "allow-open-settings-window" },
    { Command::PickDirectory, "pick_directory", "allow-pick-directory" },
    { Command::RegisterScheduleExecutionContext, "register_schedule_execution_context",
        "allow-register-schedule-execution-context" },
    { Command::RemoveMcpServer, "remove_mcp_server", "allow-remove-mcp-server" },
    { Command::ReportWebTheme, "report_web_theme", "allow-report-web-theme" },
    { Command::ResetLocalConfiguration, "reset_local_configuration", "allow-reset-local-configuration" },
    { Command::RespondToolApproval, "respond_tool_approval", "allow-respond-tool-approval" },
    { Command::RevealDownload, "reveal_download", "allow-reveal-download" },
    { Command::SaveAppSettings, "save_app_settings", "allow-save-app-settings" },
    { Command::SaveMcpServer, "save_mcp_server", "allow-save-mcp-server" },
    { Command::ScheduleConnect, "schedule_connect", "allow-schedule-connect" },
    { Command::SchedulePending, "schedule_pending", "allow-schedule-pending" },
    { Command::ScheduleReplace, "schedule_replace", "allow-schedule-replace" },
    { Command::ScheduleReportStatus, "schedule_report_status", "allow-schedule-report-status" },
    { Command::ScheduleRunNow, "schedule_run_now", "allow-schedule-run-now" },
    { Command::ScheduleUnsettled, "schedule_unsettled", "allow-schedule-unsettled" },
    { Command::SetActiveAccount, "set_active_account", "allow-set-active-account" },
    { Command::SetConnectorEnabled, "set_connector_enabled", "allow-set-connector-enabled" },
    { Command::SetDesktopFeatureFlags, "set_desktop_feature_flags", "allow-desktop-feature-flags" },
    { Command::SetToolPolicy, "set_tool_policy", "allow-set-tool-policy" },
    { Command::SkillCacheRetain, "skill_cache_retain", "allow-skill-cache-retain" },
    { Command::SkillExecuteScript, "skill_execute_script", "allow-skill-execute-script" },
    { Command::SkillSyncBundle, "skill_sync_bundle", "allow-skill-sync-bundle" },
    { Command::StartBrowserLogin, "start_browser_login", "allow-start-browser-login" },
    { Command::TakePendingSettingsTab, "take_pending_settings_tab", "allow-take-pending-settings-tab" },
    { Command::TakeQuickAsk, "take_quick_ask", "allow-take-quick-ask" },
} };

// Checks each row's id against its position. For example, if the rows of CloseSettingsWindow and
// ConnectConnector were swapped, index 3 would hold id 4 and the result would be false. With fewer
// initializers than the declared size, the trailing rows are value-initialized with id 0
// (AlwaysAllowTool), so index 47 holds 0 and the check also fails. More initializers than the size
// do not compile at all.
constexpr bool own_commands_are_in_enum_order()
{
    for (std::size_t i = 0; i < kOwnCommands.size(); ++i)
        if (static_cast<std::size_t>(kOwnCommands[i].id) != i)
            return false;
    return true;
}
// Evaluated at compile time, so a misordered table stops the build with this message rather than
// letting command_name return another command's name.
static_assert(own_commands_are_in_enum_order(), "kOwnCommands and Command list the commands in different orders");

// The name a page calls the command by.
constexpr std::string_view command_name(Command command)
{
    // Constant time, because the static_assert above guarantees that the enumerator's value is its
    // row index. Example: command_name(Command::GetWebTheme) reads row 15, "get_web_theme". Only
    // the 48 listed enumerators are valid arguments.
    return kOwnCommands[static_cast<std::size_t>(command)].name;
}

} // namespace zelvo::app_config
