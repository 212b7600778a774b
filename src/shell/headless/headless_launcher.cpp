/*
 * Stands in for opening notification settings by writing one launch line and always succeeding.
 */
#include "shell/headless/headless_launcher.h"

namespace zelvo::shell::headless {

Result<void> HeadlessLauncher::open_notification_settings()
{
    m_out->line(core::Json { { "launch", "notification-settings" } });
    return {};
}

} // namespace zelvo::shell::headless
