#pragma once
// Desktop notifications through libnotify (org.freedesktop.Notifications). Private to the GTK backend.
// Thread-safe: calls are serialised internally (libnotify keeps process-wide state). Every call makes synchronous
// D-Bus calls; callers off the main thread run them on the blocking pool.

#include "shell/services.h"

#include <mutex>
#include <string>

namespace zelvo::shell::gtk {

class LibnotifyNotifications final : public NotificationService {
public:
    // `app_name` is the name the server shows; `desktop_entry` the application identifier that the
    // "desktop-entry" hint carries and under which the desktop keeps its notification switch for us.
    LibnotifyNotifications(std::string app_name, std::string desktop_entry)
        : m_app_name(std::move(app_name))
        , m_desktop_entry(std::move(desktop_entry))
    {
    }
    // The title as the summary and the body as the body, both as plain text: when the server reads markup in
    // bodies, '&', '<' and '>' are escaped.
    Result<void> show(const Notification& notification) override;
    // False when no notification server answers on the session bus, or when the desktop's global banner switch
    // (org.gnome.desktop.notifications "show-banners") or our own application's switch ("enable" of
    // org.gnome.desktop.notifications.application) is off. The switches are read only when their schema is
    // installed; a schema without the key is an error.
    Result<bool> read_permission() override;

private:
    Result<void> ensure_initialised();
    Result<bool> desktop_switches_allow() const;

    std::mutex m_mutex;
    std::string m_app_name;
    std::string m_desktop_entry;
    bool m_initialised { false };
};

// The GSettings path below which the desktop keeps the notification switches of application `app_id`: the id
// lower-cased, every character other than a letter or digit replaced by '-'.
std::string application_settings_path(std::string_view app_id);

} // namespace zelvo::shell::gtk
