#pragma once
// The system launcher of the headless backend: what the desktop would open is the line {"launch": "<what>"}.
// Private to the headless backend; any thread.

#include "shell/headless/output.h"
#include "shell/services.h"

#include <memory>

namespace zelvo::shell::headless {

class HeadlessLauncher final : public SystemLauncher {
public:
    explicit HeadlessLauncher(std::shared_ptr<Output> out)
        : m_out(std::move(out))
    {
    }
    // {"launch": "notification-settings"}.
    Result<void> open_notification_settings() override;

private:
    std::shared_ptr<Output> m_out;
};

} // namespace zelvo::shell::headless
