#pragma once
// The notifications of the headless backend: each one shown is the line {"notification": {"title", "body"}}, and
// the desktop grants them. Private to the headless backend; any thread.

#include "shell/headless/output.h"
#include "shell/services.h"

#include <memory>
#include <string>

namespace zelvo::shell::headless {

class HeadlessNotifications final : public NotificationService {
public:
    explicit HeadlessNotifications(std::shared_ptr<Output> out)
        : m_out(std::move(out))
    {
    }
    Result<void> show(const Notification& notification) override;
    std::string permission_state() override { return "granted"; }

private:
    std::shared_ptr<Output> m_out;
};

} // namespace zelvo::shell::headless
