#pragma once
// The notification plug-in: desktop notifications for pages, by the notification rules (notifications.h) over the
// backend's NotificationService.
//
// Page commands:
//   "notification.notify" {title, body?}      → null once the notification was handed to the desktop
//   "notification.is_permission_granted"      → true when the state is "granted"
//   "notification.request_permission"         → the state: "granted", "denied" or "default"
// (The desktop grants notifications without asking; requesting only reports the state.)
//
// Threads: start() and handle() run on the main thread.

#include "shell/plugin.h"
#include "shell/services.h"

namespace zelvo::notifications {

class NotificationPlugin final : public shell::Plugin {
public:
    NotificationPlugin() = default;

    std::string_view name() const override { return "notification"; }
    Result<void> start(const shell::App& app) override;
    bool handle(std::string_view command, shell::InvokeRequest& request) override;

private:
    // Set at start; the backend lives as long as the plug-ins of its application.
    shell::NotificationService* m_notifications { nullptr };
};

} // namespace zelvo::notifications
