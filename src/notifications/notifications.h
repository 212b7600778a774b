#pragma once
// The notification rules: the one owner of what a page may do with the desktop's notifications, whichever way it
// asks. The notification plug-in's page commands (notification_plugin.h) and the "desktop_notification_*" commands
// of the command table (src/app) both call it; the checks of the desktop notification commands that are not built
// yet (the caller, the account, the desktop's permission) go here too.
//
// Threads: any; the shell's notification service serialises its own calls.

#include "core/result.h"
#include "shell/app.h"
#include "shell/services.h"

#include <string>
#include <string_view>

namespace zelvo::notifications {

// The text of every caller of a desktop notification command other than the main web view.
inline constexpr std::string_view kNotificationWebviewError = "notifications require the main webview";

// Only the main web view may use the desktop notification commands: kNotificationWebviewError for any other label.
Result<void> require_notification_webview(std::string_view webview_label);

// Shows `notification` (its title as the heading, its body as the text) through the desktop's notification service;
// the service's error text when it fails.
Result<void> show_notification(shell::NotificationService& service, const shell::Notification& notification);

// The desktop's answer whether notifications may be shown: "granted", "denied" or "default". The desktop grants
// them without asking, so asking for the permission only reports it.
std::string permission_state(shell::NotificationService& service);
// Whether that answer is "granted".
bool permission_granted(shell::NotificationService& service);

// For the main web view only (require_notification_webview): asks the desktop to open its notification settings.
// The launcher's error text when that fails.
Result<void> open_notification_settings(const shell::App& app, std::string_view webview_label);

} // namespace zelvo::notifications
