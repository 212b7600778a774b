/*
 * Exposes the backend's notification service, stored by start(), to pages through three commands.
 * "notify" reads a required title and an optional body (empty when absent) and replies with the
 * result of show(). The two permission commands reply from permission_state(). start() must run
 * before handle(), which uses the stored pointer. Unknown commands return false.
 */
#include "shell/plugins/notification.h"

#include "shell/app.h"
#include "shell/backend.h"
#include "shell/plugins/args.h"

namespace zelvo::shell {

Result<void> NotificationPlugin::start(const App& app)
{
    m_notifications = &app.backend().notifications();
    return {};
}

bool NotificationPlugin::handle(std::string_view command, InvokeRequest& request)
{
    if (command == "notify") {
        plugin_args::Args args("notification.notify", request.args);
        // The lambda folds argument errors and show()'s failure into one Result, since TRY returns
        // from the lambda and not from handle(), so a single reply covers every outcome.
        auto shown = [&]() -> Result<void> {
            Notification notification;
            notification.title = TRY(args.string("title"));
            notification.body = TRY(args.optional_string("body")).value_or("");
            return m_notifications->show(notification);
        }();
        plugin_args::reply(request.responder, shown);
        return true;
    }
    if (command == "is_permission_granted") {
        request.responder.reply_ok(m_notifications->permission_state() == "granted");
        return true;
    }
    if (command == "request_permission") {
        request.responder.reply_ok(m_notifications->permission_state());
        return true;
    }
    return false;
}

} // namespace zelvo::shell
