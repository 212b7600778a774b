// The notification plug-in through the headless backend's recorded notifications.

#include "notifications/notification_plugin.h"

#include "support/shell/live_app.h"

#include <gtest/gtest.h>

namespace zelvo::notifications {
namespace {

using core::Json;

TEST(NotificationPlugin, ShowsNotificationsAndReportsThePermission)
{
    // The config grants exactly the three commands the input below sends.
    auto config = test::config_granting(
        { "notification.notify", "notification.is_permission_granted", "notification.request_permission" });
    test::LiveApp live({ .config = std::move(config), .plugins = { std::make_shared<NotificationPlugin>() } });
    // The commands go in as newline-separated JSON, and each reply is later looked up by its id.
    live.write_input(R"({"id":1,"cmd":"notification.notify","args":{"title":"Task done","body":"All files copied"}}
{"id":2,"cmd":"notification.notify","args":{"title":"Title only"}}
{"id":3,"cmd":"notification.notify","args":{"body":"no title"}}
{"id":4,"cmd":"notification.is_permission_granted"}
{"id":5,"cmd":"notification.request_permission"}
)");
    ASSERT_EQ(live.finish(), std::optional<int>(0));
    auto ok = [&](int id) { return live.reply(id).value_or(Json())["ok"]; };
    // A successful notify replies with a null ok value, with or without a body.
    EXPECT_EQ(ok(1), Json());
    EXPECT_EQ(ok(2), Json());
    // A notify without a title fails with an error naming the missing "title", and it is never
    // shown.
    EXPECT_NE(
        live.reply(3).value_or(Json()).value("error", std::string()).find("missing \"title\""), std::string::npos);
    EXPECT_EQ(ok(4), true);
    EXPECT_EQ(ok(5), "granted");
    auto shown = live.lines_with("notification");
    // Only the two notify commands with a title reach the backend, and a missing body is shown as
    // an empty string.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["notification"], (Json { { "title", "Task done" }, { "body", "All files copied" } }));
    EXPECT_EQ(shown[1]["notification"], (Json { { "title", "Title only" }, { "body", "" } }));
}

} // namespace
} // namespace zelvo::notifications
