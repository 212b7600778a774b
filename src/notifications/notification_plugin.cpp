/*
 * Routes the three page commands of this plug-in to the notification rules and answers each one
 * through the request's responder. start() has to run before handle(), because handle()
 * dereferences the service pointer that start() stores.
 */
#include "notifications/notification_plugin.h"

#include "notifications/notifications.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/plugins/args.h"

namespace zelvo::notifications {

namespace plugin_args = shell::plugin_args;

Result<void> NotificationPlugin::start(const shell::App& app)
{
    m_notifications = &app.backend().notifications();
    return {};
}

bool NotificationPlugin::handle(std::string_view command, shell::InvokeRequest& request)
{
    if (command == "notify") {
        plugin_args::Args args("notification.notify", request.args);
        // The lambda collects every TRY failure into one Result. A missing title and a failed show
        // both reach the same reply call.
        auto shown = [&]() -> Result<void> {
            shell::Notification notification;
            notification.title = TRY(args.string("title"));
            // An absent body becomes an empty string rather than an error.
            notification.body = TRY(args.optional_string("body")).value_or("");
            return show_notification(*m_notifications, notification);
        }();
        plugin_args::reply(request.responder, shown);
        return true;
    }
    if (command == "is_permission_granted") {
        request.responder.reply_ok(permission_granted(*m_notifications));
        return true;
    }
    if (command == "request_permission") {
        request.responder.reply_ok(permission_state(*m_notifications));
        return true;
    }
    // Returning false marks the command as not handled by this plug-in.
    return false;
}

} // namespace zelvo::notifications
