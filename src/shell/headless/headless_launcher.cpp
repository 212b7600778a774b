#include "shell/headless/headless_launcher.h"

namespace zelvo::shell::headless {

Result<void> HeadlessLauncher::open_notification_settings()
{
    m_out->line(core::Json { { "launch", "notification-settings" } });
    return {};
}

Result<void> HeadlessLauncher::reveal_file(const std::filesystem::path& path)
{
    m_out->line(core::Json { { "reveal", path.string() } });
    return {};
}

} // namespace zelvo::shell::headless
