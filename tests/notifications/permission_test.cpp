// The notification rules' permission answer over a service that cannot read the desktop's switches.

#include "notifications/notifications.h"

#include "account/account_id.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace zelvo::notifications {
namespace {

class UnreadableSwitches final : public shell::NotificationService {
public:
    Result<void> show(const shell::Notification&) override
    {
        ++shown;
        return {};
    }
    Result<bool> read_permission() override { return fail("the notification settings have no key enable"); }
    int shown { 0 };
};

// A check that fails allows delivery and says so once per check.
TEST(NotificationPermission, AnUnreadableAnswerAllowsAndWarns)
{
    test::LogCapture capture;
    UnreadableSwitches service;
    EXPECT_EQ(permission_state(service), "granted");
    account::ActiveAccount active;
    account::switch_active_account(active, account::validate_account_id("acct-1").value());
    ASSERT_TRUE(show_desktop_notification(service, active, "zelvo-window", "acct-1", { "t", "b" }));
    EXPECT_EQ(service.shown, 1);
    const test::CapturedRecord warning { log::Level::Warn, "zelvo_lib::notifications",
        "could not check notification permission; allowing delivery: the notification settings have no key enable" };
    EXPECT_EQ(capture.records(), (std::vector<test::CapturedRecord> { warning, warning }));
}

} // namespace
} // namespace zelvo::notifications
