#pragma once
// Desktop notifications through libnotify (org.freedesktop.Notifications). Private to the GTK backend.
// Thread-safe: calls are serialised internally (libnotify keeps process-wide state).

#include "shell/services.h"

#include <mutex>
#include <string>

namespace zelvo::shell::gtk {

class LibnotifyNotifications final : public NotificationService {
public:
    explicit LibnotifyNotifications(std::string app_name)
        : m_app_name(std::move(app_name))
    {
    }
    Result<void> show(const Notification& notification) override;
    // "granted" when a notification server answers on the session bus, else "denied".
    std::string permission_state() override;

private:
    Result<void> ensure_initialised();

    std::mutex m_mutex;
    std::string m_app_name;
    bool m_initialised { false };
};

} // namespace zelvo::shell::gtk
