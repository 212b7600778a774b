/*
 * Checks how start_browser_login chooses between handing a pending fork to the web app and
 * starting a new sign-in. With redeem set and a fork pending, it navigates the main webview at
 * once and sends no request; otherwise it drops any pending fork and starts the sign-in task,
 * which finishes later, so tests wait for its log record. Calls from another thread still navigate
 * on the main thread.
 */
#include "sign_in_fixture.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::browser_login::testing {
namespace {

using StartBrowserLogin = SignInFixture;

constexpr std::string_view kStartReservePathText = "/api/auth/v4/sessions/forks";

// Only a body is set, with no Content-Type header, and the reservation decodes from it.
void answer_reservations(test::HttpServer& server)
{
    test::ScriptedResponse response;
    response.body = R"({"Selector":"fresh","UserCode":"ABCD2345"})";
    server.respond(std::string(kStartReservePathText), response);
}

TEST_F(StartBrowserLogin, RedeemWithAForkPendingHandsOverACopyAndStartsNothing)
{
    answer_reservations(server);
    const auto stored = fork_with("pending", "state-of-the-pending-fork");
    // A copy is stored, so `stored` is left for comparing the URL and key afterwards.
    handoff->set(copy_fork(stored));

    shell.on_main(
        [&] { EXPECT_EQ(start_browser_login(shell.app(), handoff, true, loopback()), Result<core::Json>(nullptr)); });

    EXPECT_EQ(navigations(), std::vector { expected_handoff_url(stored, server.url()) });
    EXPECT_EQ(records(), std::vector { info_record("handed the fork to the web app") });
    // Still the same fork: no sign-in started (starting one drops the pending fork at once).
    auto pending = handoff->copy();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->selector, "pending");
    EXPECT_TRUE(pending->key.equals(stored.key.view()));

    // A second click hands the same fork over again.
    shell.on_main([&] { (void)start_browser_login(shell.app(), handoff, true, loopback()); });
    EXPECT_EQ(navigations().size(), 2u);
    EXPECT_TRUE(handoff->is_pending());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(StartBrowserLogin, RedeemWithNothingPendingStartsASignInLikeTheFirstClick)
{
    answer_reservations(server);
    // Both modes reserve and open the browser when nothing is pending.
    for (bool redeem : { true, false }) {
        SCOPED_TRACE(redeem ? "redeem" : "first click");
        log.clear();
        const auto requests_before = server.requests().size();
        handoff->clear();
        shell.on_main([&] {
            EXPECT_EQ(start_browser_login(shell.app(), handoff, redeem, loopback()), Result<core::Json>(nullptr));
        });
        // The call returns before the sign-in ends, so the test waits for its final log record.
        ASSERT_TRUE(log.wait_for(
            [](const test::CapturedRecord& r) { return r.message == "browser opened; waiting for the callback"; }));
        EXPECT_EQ(records(), std::vector { info_record("browser opened; waiting for the callback") });
        EXPECT_EQ(server.requests().size(), requests_before + 1);
        auto pending = handoff->copy();
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->selector, "fresh");
    }
    // Neither mode hands anything over; each of the two runs opens the browser.
    EXPECT_TRUE(navigations().empty());
    EXPECT_EQ(browser_openings().size(), 2u);
}

TEST_F(StartBrowserLogin, AFirstClickDropsTheForkPendingBeforeItAndStoresItsOwn)
{
    answer_reservations(server);
    handoff->set(fork_with("older", "older-state"));
    // The pending fork is dropped before start_browser_login returns on the main thread.
    shell.on_main([&] {
        (void)start_browser_login(shell.app(), handoff, false, loopback());
        // Dropped before the call returns, long before the new fork is stored.
        EXPECT_FALSE(handoff->is_pending());
    });
    ASSERT_TRUE(log.wait_for(
        [](const test::CapturedRecord& r) { return r.message == "browser opened; waiting for the callback"; }));
    auto pending = handoff->copy();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->selector, "fresh");
    EXPECT_NE(pending->state, "older-state");
}

TEST_F(StartBrowserLogin, AHandOffFromAnotherThreadNavigatesOnTheMainThread)
{
    const auto stored = fork_with("sel", "st");
    handoff->set(copy_fork(stored));
    // The call comes from a thread that is not the main one; the navigation shows up later, so the
    // test waits for the shell's line.
    std::thread([&] {
        EXPECT_EQ(start_browser_login(shell.app(), handoff, true, loopback()), Result<core::Json>(nullptr));
    }).join();
    auto navigated = shell.wait_for_line([](const core::Json& line) { return line.contains("navigated"); });
    ASSERT_TRUE(navigated);
    EXPECT_EQ((*navigated)["navigated"], expected_handoff_url(stored, server.url()));
    // The log record may come after the navigation, so it is waited for too.
    ASSERT_TRUE(
        log.wait_for([](const test::CapturedRecord& r) { return r.message == "handed the fork to the web app"; }));
}

class NoMainWebview : public SignInFixture {
protected:
    NoMainWebview()
        : SignInFixture(only_the_settings_overlay())
    {
    }
    static test::LiveAppOptions only_the_settings_overlay() { return { .webviews = { { "settings-overlay" } } }; }
};

// Without a "zelvo-window" webview, the hand-off is logged as an error but the click keeps the
// fork.
TEST_F(NoMainWebview, AHandOffFailsAndIsLoggedWhileTheClickKeepsTheForkAndTheDeepLinkConsumesIt)
{
    handoff->set(fork_with("sel", "the-state"));
    shell.on_main(
        [&] { EXPECT_EQ(start_browser_login(shell.app(), handoff, true, loopback()), Result<core::Json>(nullptr)); });
    EXPECT_EQ(records(), std::vector { error_record("main webview is not available") });
    EXPECT_TRUE(handoff->is_pending());

    log.clear();
    // A deep link whose state matches the pending fork removes it, even though the navigation
    // fails and is logged.
    shell.on_main(
        [&] { handle_deep_link_urls(shell.app(), core::Json::array({ "korvan-zelvo://login?state=the-state" })); });
    EXPECT_EQ(records(), std::vector { error_record("main webview is not available") });
    EXPECT_FALSE(handoff->is_pending());
    EXPECT_TRUE(shell.lines_with("navigated").empty());
}

} // namespace
} // namespace zelvo::browser_login::testing
