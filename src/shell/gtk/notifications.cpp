#include "shell/gtk/notifications.h"

#include <libnotify/notify.h>

namespace zelvo::shell::gtk {

Result<void> LibnotifyNotifications::ensure_initialised()
{
    if (m_initialised)
        return {};
    if (!notify_init(m_app_name.c_str()))
        return fail("the notification library could not start");
    m_initialised = true;
    return {};
}

Result<void> LibnotifyNotifications::show(const Notification& notification)
{
    std::lock_guard lock(m_mutex);
    TRY(ensure_initialised());
    NotifyNotification* shown = notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
    GError* error = nullptr;
    bool ok = notify_notification_show(shown, &error);
    g_object_unref(shown);
    if (!ok) {
        std::string cause = error && error->message ? error->message : "no notification server answered";
        g_clear_error(&error);
        return fail("the notification could not be shown: " + cause);
    }
    return {};
}

std::string LibnotifyNotifications::permission_state()
{
    std::lock_guard lock(m_mutex);
    if (!ensure_initialised())
        return "denied";
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* protocol_version = nullptr;
    bool answered = notify_get_server_info(&name, &vendor, &version, &protocol_version);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(protocol_version);
    return answered ? "granted" : "denied";
}

} // namespace zelvo::shell::gtk
