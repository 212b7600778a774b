#pragma once
// The notification rules: the one owner of what a page may do with the desktop's notifications, whichever way it
// asks. The notification plug-in's page commands (notification_plugin.h) and the "desktop_notification_*" commands
// of the command table (src/app) both call it.
//
// Threads: any. The service's calls may wait on the session bus, so the functions that take a service are run on
// the blocking pool by callers off the main thread.

#include "account/active_account.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/services.h"

#include <string>
#include <string_view>

namespace zelvo::notifications {

inline constexpr std::string_view kLogTarget = "zelvo_lib::notifications";

// The text of every caller of a desktop notification command other than the main web view.
inline constexpr std::string_view kNotificationWebviewError = "notifications require the main webview";
inline constexpr std::string_view kAccountMismatchError = "notification account does not match the active account";
inline constexpr std::string_view kNotPermittedError = "desktop notifications are not permitted";

// Only the main web view may use the desktop notification commands: kNotificationWebviewError for any other label.
Result<void> require_notification_webview(std::string_view webview_label);

// Shows `notification` (its title as the heading, its body as the text) through the desktop's notification service,
// each cut to its bound (shell::bounded_notification); the service's error text when it fails.
Result<void> show_notification(shell::NotificationService& service, const shell::Notification& notification);

// Whether the desktop lets us show notifications. When its answer cannot be read, logs the warning
// "could not check notification permission; allowing delivery: {}" and allows.
bool notifications_permitted(shell::NotificationService& service);
// That answer as the permission word: "granted" or "denied".
std::string permission_state(shell::NotificationService& service);
// Whether that answer is "granted".
bool permission_granted(shell::NotificationService& service);

// A notification the main web view asks to show for the account `user_id`, checked in this order: the caller
// (require_notification_webview), the id (account::validate_account_id's error), the active account (exactly that
// id, else kAccountMismatchError; the active account is never changed), the desktop's permission
// (kNotPermittedError), then the service's own error text.
Result<void> show_desktop_notification(shell::NotificationService& service, const account::ActiveAccount& active,
    std::string_view webview_label, std::string_view user_id, const shell::Notification& notification);

// For the main web view only (require_notification_webview): asks the desktop to open its notification settings.
// The launcher's error text when that fails.
Result<void> open_notification_settings(const shell::App& app, std::string_view webview_label);

} // namespace zelvo::notifications
