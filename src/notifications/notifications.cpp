/*
 * Implements the notification rules. It provides a gate on the web view label, a permission read
 * that allows delivery when the read fails, and a fixed order of checks before a desktop
 * notification is shown. Every show goes through show_notification, which bounds the notification
 * first. Both permission answers are derived from notifications_permitted.
 */
#include "notifications/notifications.h"

#include "account/account_id.h"
#include "core/log.h"
#include "shell/backend.h"
#include "shell/window_labels.h"

namespace zelvo::notifications {

Result<void> require_notification_webview(std::string_view webview_label)
{
    if (webview_label != shell::kMainWindowLabel)
        return fail(std::string(kNotificationWebviewError));
    return {};
}

Result<void> show_notification(shell::NotificationService& service, const shell::Notification& notification)
{
    return service.show(shell::bounded_notification(notification));
}

bool notifications_permitted(shell::NotificationService& service)
{
    auto permitted = service.read_permission();
    // A failed permission read is logged and treated as permitted, so delivery is not blocked by a
    // service error.
    if (!permitted) {
        log::warn(
            kLogTarget, "could not check notification permission; allowing delivery: {}", permitted.error().text());
        return true;
    }
    return *permitted;
}

std::string permission_state(shell::NotificationService& service)
{
    // Only two words can come out of this: an unreadable permission maps to "granted" through the
    // fallback above.
    return notifications_permitted(service) ? "granted" : "denied";
}

bool permission_granted(shell::NotificationService& service)
{
    return notifications_permitted(service);
}

Result<void> show_desktop_notification(shell::NotificationService& service, const account::ActiveAccount& active,
    std::string_view webview_label, std::string_view user_id, const shell::Notification& notification)
{
    TRY(require_notification_webview(webview_label));
    auto current = account::active_account_id(active);
    // The id is validated before any comparison, so a malformed id reports the validation error
    // even when no account is active.
    auto asked = TRY(account::validate_account_id(user_id));
    // Having no active account counts as a mismatch, just like a different id.
    if (!current || *current != asked)
        return fail(std::string(kAccountMismatchError));
    // Permission is checked only after the caller and account checks pass, so refused callers
    // never query the service.
    if (!notifications_permitted(service))
        return fail(std::string(kNotPermittedError));
    return show_notification(service, notification);
}

Result<void> open_notification_settings(const shell::App& app, std::string_view webview_label)
{
    TRY(require_notification_webview(webview_label));
    return app.backend().launcher().open_notification_settings();
}

} // namespace zelvo::notifications
