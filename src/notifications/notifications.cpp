#include "notifications/notifications.h"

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
    return service.show(notification);
}

std::string permission_state(shell::NotificationService& service)
{
    return service.permission_state();
}

bool permission_granted(shell::NotificationService& service)
{
    return permission_state(service) == "granted";
}

Result<void> open_notification_settings(const shell::App& app, std::string_view webview_label)
{
    TRY(require_notification_webview(webview_label));
    return app.backend().launcher().open_notification_settings();
}

} // namespace zelvo::notifications
