// The desktop notification commands through zelvo-headless's own start-up: the caller, the account and the
// permission are checked in that order, and a notification that passes them is the backend's "notification" line
// with the page's title and body and nothing else.

#include "core/json.h"
#include "support/program/headless_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo {
namespace {

using core::Json;
using test::Home;
using test::kTestAccount;
using test::Program;

Json show(const std::string& user, const char* webview = "zelvo-window")
{
    return Json { { "cmd", "desktop_notification_show" }, { "webview", webview }, { "window", "zelvo-window" },
        { "args", { { "title", "Run <b>done</b>" }, { "body", "Ready & waiting" }, { "userId", user } } } };
}

// Test mode signs the test account in; each refusal comes before anything is shown.
TEST(DesktopNotifications, ChecksInOrderThenShowsTheTitleAndBody)
{
    Home home;
    Program program(home, /*test_mode=*/true);
    program.start_up();

    struct Case {
        const char* name;
        Json message;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "the settings overlay, even with the active account", show(kTestAccount, "settings-overlay"),
            "notifications require the main webview" },
        { "the quick-ask window", show("a b", "search"), "notifications require the main webview" },
        { "an empty id", show(""), "account id has an unexpected length: 0" },
        { "a 129-byte id", show(std::string(129, 'a')), "account id has an unexpected length: 129" },
        { "a bad character", show("a b"), "account id contains an unexpected character: ' '" },
        { "another account", show("someone-else"), "notification account does not match the active account" },
    };
    for (const auto& c : cases) {
        auto reply = program.call(c.message);
        EXPECT_EQ(reply.value("error", ""), c.error) << c.name << ": " << reply.dump();
    }
    for (const char* cmd : { "desktop_notification_permission_state", "desktop_notification_permission" }) {
        Json message { { "cmd", cmd }, { "webview", "settings-overlay" }, { "window", "zelvo-window" },
            { "args", { { "request", true } } } };
        auto reply = program.call(message);
        EXPECT_EQ(reply.value("error", ""), "notifications require the main webview") << cmd;
    }

    EXPECT_EQ(program.call({ { "cmd", "desktop_notification_permission_state" } })["ok"], "granted");
    EXPECT_EQ(program.call({ { "cmd", "desktop_notification_permission" }, { "args", { { "request", true } } } })["ok"],
        true);

    auto shown = program.call(show(kTestAccount));
    EXPECT_EQ(shown["ok"], nullptr) << shown.dump();
    std::vector<Json> notifications;
    for (const auto& line : program.other_lines) {
        if (line.contains("notification"))
            notifications.push_back(line["notification"]);
    }
    ASSERT_EQ(notifications.size(), 1u) << "only the notification that passed every check is shown";
    EXPECT_EQ(notifications[0], (Json { { "title", "Run <b>done</b>" }, { "body", "Ready & waiting" } }));

    // The account is compared, never switched.
    EXPECT_EQ(program.call({ { "cmd", "is_account_signed_in" } })["ok"], true);
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// A page's overlong title and body reach the notification server cut on a character boundary, with "…"; what fits
// its bound (1 KiB of title, 4 KiB of body) passes whole.
TEST(DesktopNotifications, LongTitlesAndBodiesAreCutWithAnEllipsis)
{
    Home home;
    Program program(home, /*test_mode=*/true);
    program.start_up();

    std::string euros;
    for (int i = 0; i < 400; ++i)
        euros += "\u20ac"; // 3 bytes each
    const std::string megabyte(1024 * 1024, 'b');
    struct Case {
        const char* name;
        std::string title;
        std::string body;
        Json shown;
    };
    const std::vector<Case> cases = {
        { "a 1 MB body and a 1200-byte title", euros, megabyte,
            Json { { "title", euros.substr(0, 1020) + "\u2026" }, { "body", megabyte.substr(0, 4093) + "\u2026" } } },
        { "exactly at the bounds", std::string(1024, 't'), std::string(4096, 'b'),
            Json { { "title", std::string(1024, 't') }, { "body", std::string(4096, 'b') } } },
        { "a title of 1025 bytes", std::string(1025, 't'), "",
            Json { { "title", std::string(1021, 't') + "\u2026" }, { "body", "" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = program.call(Json { { "cmd", "desktop_notification_show" },
            { "args", { { "title", c.title }, { "body", c.body }, { "userId", kTestAccount } } } });
        EXPECT_EQ(reply["ok"], nullptr) << reply.dump().substr(0, 200);
        auto shown = program.next([](const Json& line) { return line.contains("notification"); });
        EXPECT_EQ(shown["notification"], c.shown);
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// Signed out, a well-formed id matches nothing.
TEST(DesktopNotifications, SignedOutRefusesEveryAccount)
{
    Home home;
    Program program(home);
    program.start_up();
    auto reply = program.call(show(kTestAccount));
    EXPECT_EQ(reply.value("error", ""), "notification account does not match the active account") << reply.dump();
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

} // namespace
} // namespace zelvo
