#pragma once
// The program's own commands: the one list of their names, each with the permission that allows it. The command
// dispatcher, the permission catalog and the tests all read this list, so a command's name is written only here.

#include <array>
#include <string_view>

namespace zelvo::app_config {

struct OwnCommand {
    std::string_view name; // as the page calls it: "get_app_settings"
    std::string_view permission; // the own permission that allows it: "allow-get-app-settings"
};

// In byte order of the name. Three permissions allow two commands each (connect_connector with
// cancel_connector_connection, the two feature-flag calls, the two notification-permission calls), so the 48
// commands have 45 permissions.
inline constexpr std::array<OwnCommand, 48> kOwnCommands { {
    { "always_allow_tool", "allow-always-allow-tool" },
    { "cancel_connector_connection", "allow-connect-connector" },
    { "clear_active_account", "allow-clear-active-account" },
    { "close_settings_window", "allow-close-settings-window" },
    { "connect_connector", "allow-connect-connector" },
    { "desktop_notification_open_settings", "allow-desktop-notification-open-settings" },
    { "desktop_notification_permission", "allow-desktop-notification-permission" },
    { "desktop_notification_permission_state", "allow-desktop-notification-permission" },
    { "desktop_notification_show", "allow-desktop-notification-show" },
    { "disconnect_connector", "allow-disconnect-connector" },
    { "export_pdf", "allow-export-pdf" },
    { "get_app_settings", "allow-get-app-settings" },
    { "get_builtin_tools", "allow-get-builtin-tools" },
    { "get_desktop_feature_flags", "allow-desktop-feature-flags" },
    { "get_tool_registry", "allow-get-tool-registry" },
    { "get_web_theme", "allow-get-web-theme" },
    { "hide_search", "allow-hide-search" },
    { "inject_search", "allow-inject-search" },
    { "invoke_tool", "allow-invoke-tool" },
    { "is_account_signed_in", "allow-is-account-signed-in" },
    { "is_secure_storage_available", "allow-is-secure-storage-available" },
    { "list_mcp_servers", "allow-list-mcp-servers" },
    { "open_settings_window", "allow-open-settings-window" },
    { "pick_directory", "allow-pick-directory" },
    { "register_schedule_execution_context", "allow-register-schedule-execution-context" },
    { "remove_mcp_server", "allow-remove-mcp-server" },
    { "report_web_theme", "allow-report-web-theme" },
    { "reset_local_configuration", "allow-reset-local-configuration" },
    { "respond_tool_approval", "allow-respond-tool-approval" },
    { "reveal_download", "allow-reveal-download" },
    { "save_app_settings", "allow-save-app-settings" },
    { "save_mcp_server", "allow-save-mcp-server" },
    { "schedule_connect", "allow-schedule-connect" },
    { "schedule_pending", "allow-schedule-pending" },
    { "schedule_replace", "allow-schedule-replace" },
    { "schedule_report_status", "allow-schedule-report-status" },
    { "schedule_run_now", "allow-schedule-run-now" },
    { "schedule_unsettled", "allow-schedule-unsettled" },
    { "set_active_account", "allow-set-active-account" },
    { "set_connector_enabled", "allow-set-connector-enabled" },
    { "set_desktop_feature_flags", "allow-desktop-feature-flags" },
    { "set_tool_policy", "allow-set-tool-policy" },
    { "skill_cache_retain", "allow-skill-cache-retain" },
    { "skill_execute_script", "allow-skill-execute-script" },
    { "skill_sync_bundle", "allow-skill-sync-bundle" },
    { "start_browser_login", "allow-start-browser-login" },
    { "take_pending_settings_tab", "allow-take-pending-settings-tab" },
    { "take_quick_ask", "allow-take-quick-ask" },
} };

} // namespace zelvo::app_config
