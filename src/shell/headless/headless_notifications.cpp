/*
 * Writes each notification shown as one output line holding its title and body, and always
 * succeeds.
 */
#include "shell/headless/headless_notifications.h"

namespace zelvo::shell::headless {

using core::Json;

Result<void> HeadlessNotifications::show(const Notification& notification)
{
    m_out->line(Json { { "notification", Json { { "title", notification.title }, { "body", notification.body } } } });
    return {};
}

} // namespace zelvo::shell::headless
