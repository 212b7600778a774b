// Quick ask: a question from the quick-ask window handed to the web application in the main window, redeemed
// once with its nonce. A real headless application with its loop running; time from a fake clock.

#include "app_config/embedded.h"
#include "core/build_info.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/url.h"
#include "main_window/main_window.h"
#include "quick_ask/commands.h"
#include "quick_ask/pending.h"
#include "quick_ask/window.h"
#include "support/log_capture.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "updater/update_state.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::quick_ask {
namespace {

using core::Json;
using namespace std::chrono_literals;

std::string text_of(const Result<void>& result)
{
    return result ? "ok" : result.error().text();
}

std::string text_of(const Result<std::optional<std::string>>& result)
{
    if (!result)
        return "error: " + result.error().text();
    return *result ? **result : "none";
}

bool is_nonce(std::string_view nonce)
{
    if (nonce.size() != 22)
        return false;
    for (char c : nonce)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

// The main window (on the local sign-in page, as at start) and the quick-ask window.
struct QuickAskApp {
    QuickAskApp(bool with_main_window = true)
    {
        live.app().manage(pending);
        if (with_main_window) {
            EXPECT_TRUE(live.on_main([&] { return main_window::create_main_window(live.app(), {}); }).has_value());
        }
        EXPECT_TRUE(live.on_main([&] { return show_quick_ask_window(live.app()); }).has_value());
    }

    // The main webview showing `url`, as after the user signed in.
    void open_in_main(std::string url)
    {
        ASSERT_TRUE(live.on_main([&] { return live.app().webview("zelvo-window")->navigate(url); }).has_value());
    }
    void open_web_app() { open_in_main(std::string(build::kZelvoUrl) + "/chat/12"); }

    Result<void> inject(std::string query, std::string window = "search")
    {
        return live.on_main([&] { return inject_search(live.app(), *pending, window, query, clock); });
    }
    Result<std::optional<std::string>> take(std::string_view nonce, std::string_view webview = "zelvo-window")
    {
        return take_quick_ask(*pending, webview, nonce, clock);
    }
    std::optional<PendingQuestion> stored() { return pending->peek(); }
    std::string main_url()
    {
        return live.on_main([&] { return live.app().webview("zelvo-window")->url(); }).value();
    }
    // The nonce of the URL the main webview was sent to last.
    std::string nonce_in_main_url()
    {
        auto url = core::parse_absolute_url(main_url()).value();
        auto pairs = core::form_query_pairs(url);
        EXPECT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs.at(0).first, "quickask");
        return pairs.at(0).second;
    }
    std::size_t line_count() { return live.lines().size(); }

    // The main window needs the local pages' bridge scripts.
    static test::LiveAppOptions with_pages()
    {
        test::LiveAppOptions options;
        options.config.assets = shell::EmbeddedAssets(app_config::embedded_files());
        return options;
    }

    test::LiveApp live { with_pages() };
    std::shared_ptr<PendingQuickAsk> pending = std::make_shared<PendingQuickAsk>();
    core::FakeClock clock;
};

TEST(QuickAsk, TheNonceIs16RandomBytesInUrlSafeBase64)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto nonce = new_quick_ask_nonce().value();
        EXPECT_TRUE(is_nonce(nonce)) << nonce;
        seen.insert(nonce);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(QuickAsk, TrimsUnicodeWhiteSpaceAtBothEnds)
{
    const std::pair<std::string, std::string> cases[] = {
        { "  weather in Oslo \n", "weather in Oslo" },
        { "\t\r\v\fq\f", "q" },
        { "\u00a0\u3000\u2028q r\u2029\u0085\u202f\u205f\u1680\u2000\u200a", "q r" },
        { "\u200bq\u200b", "\u200bq\u200b" }, // a zero-width space is no white space
        { "é ", "é" },
        { " 日本 ", "日本" },
        { "\u3000", "" },
        { "", "" },
    };
    for (const auto& [text, expect] : cases)
        EXPECT_EQ(trim_white_space(text), expect) << text;
}

TEST(QuickAsk, InjectSearchOnlyFromTheQuickAskWindow)
{
    QuickAskApp app;
    app.open_web_app();
    test::LogCapture log;
    std::vector<test::CapturedRecord> warnings;
    for (const char* window : { "zelvo-window", "settings-overlay", "Search", "" }) {
        EXPECT_EQ(text_of(app.inject("weather", window)), "Quick ask is only available from the quick-ask window")
            << window;
        warnings.push_back({ log::Level::Warn, "zelvo_lib::quick_ask::window",
            "inject_search refused from window " + std::string(window) });
    }
    EXPECT_FALSE(app.stored());
    EXPECT_EQ(log.records_of("zelvo_lib::quick_ask::window"), warnings);
}

TEST(QuickAsk, ABlankQuestionTouchesNothing)
{
    QuickAskApp app;
    app.open_web_app();
    auto before = app.line_count();
    for (const char* query : { "", " ", " \n\t\r\n ", "\u3000\u00a0" })
        EXPECT_EQ(text_of(app.inject(query)), "Nothing to ask");
    EXPECT_EQ(app.line_count(), before) << "a window or webview was touched";
    EXPECT_FALSE(app.stored());
}

TEST(QuickAsk, NotSignedInShowsTheMainWindowAndStoresNothing)
{
    QuickAskApp app;
    EXPECT_EQ(text_of(app.inject("weather")), "Sign in to Zelvo first") << "on the local sign-in page at start";
    EXPECT_FALSE(app.stored());

    // A question already pending stays as it was.
    app.open_web_app();
    ASSERT_EQ(text_of(app.inject("earlier")), "ok");
    const auto earlier = app.stored();
    ASSERT_TRUE(earlier);
    auto zelvo = core::parse_absolute_url(build::kZelvoUrl).value();
    const std::string host(zelvo.host());
    for (const std::string& url : { std::string("zelvo://localhost/login.html"), "http://" + host + "/",
             "https://" + host + ":8443/", "https://evil.example/" + host, std::string("about:blank") }) {
        SCOPED_TRACE(url);
        app.open_in_main(url);
        auto before = app.live.lines().size();
        EXPECT_EQ(text_of(app.inject("weather")), "Sign in to Zelvo first");
        auto lines = app.live.lines();
        std::vector<Json> shown(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        EXPECT_EQ(shown,
            (std::vector<Json> { { { "window", "zelvo-window" }, { "shown", true } },
                { { "window", "zelvo-window" }, { "unminimized", true } },
                { { "window", "zelvo-window" }, { "focused", true } } }));
        ASSERT_TRUE(app.stored());
        EXPECT_EQ(app.stored()->nonce, earlier->nonce);
        EXPECT_EQ(app.stored()->query, "earlier");
        EXPECT_EQ(app.main_url(), url) << "navigated although not signed in";
    }
}

TEST(QuickAsk, NoMainWindow)
{
    QuickAskApp app(false);
    EXPECT_EQ(text_of(app.inject("weather")), "Zelvo window is not open");
}

TEST(QuickAsk, AQuestionTravelsToTheWebApplicationOnce)
{
    QuickAskApp app;
    auto zelvo = core::parse_absolute_url(build::kZelvoUrl).value();
    // The origin counts, not the page: another path and an explicit default port are the web application too.
    app.open_in_main("https://" + std::string(zelvo.host()) + ":443/settings?x=1");
    auto before = app.live.lines().size();
    ASSERT_EQ(text_of(app.inject("  what is up?\n")), "ok");

    auto nonce = app.nonce_in_main_url();
    EXPECT_TRUE(is_nonce(nonce)) << nonce;
    EXPECT_EQ(app.main_url(), std::string(build::kZelvoUrl) + "/?quickask=" + nonce);
    auto lines = app.live.lines();
    std::vector<Json> after(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(after,
        (std::vector<Json> { { { "webview", "zelvo-window" }, { "navigated", app.main_url() } },
            { { "window", "zelvo-window" }, { "shown", true } },
            { { "window", "zelvo-window" }, { "unminimized", true } },
            { { "window", "zelvo-window" }, { "focused", true } } }));

    EXPECT_EQ(text_of(app.take(nonce)), "what is up?");
    EXPECT_EQ(text_of(app.take(nonce)), "none");
}

TEST(QuickAsk, TakingWithTheWrongNonceOrCaller)
{
    QuickAskApp app;
    app.open_web_app();
    ASSERT_EQ(text_of(app.inject("first")), "ok");
    auto first = app.nonce_in_main_url();
    ASSERT_EQ(text_of(app.inject("second")), "ok");
    auto second = app.nonce_in_main_url();
    ASSERT_NE(first, second);

    // The first nonce no longer works; wrong nonces leave the question in place.
    for (const std::string& wrong : { first, second.substr(0, 21), second + "A", std::string(), std::string(22, 'A') })
        EXPECT_EQ(text_of(app.take(wrong)), "none") << wrong;
    test::LogCapture log;
    for (const char* webview : { "search", "settings-overlay", "" })
        EXPECT_EQ(text_of(app.take(second, webview)), "error: Quick ask is only available to the main window");
    EXPECT_EQ(log.records_of("zelvo_lib::quick_ask").at(0),
        (test::CapturedRecord {
            log::Level::Warn, "zelvo_lib::quick_ask", "quick-ask take refused from webview search" }));
    EXPECT_EQ(text_of(app.take(second)), "second");
}

TEST(QuickAsk, AQuestionExpiresAfterSixtySeconds)
{
    QuickAskApp app;
    app.open_web_app();
    ASSERT_EQ(text_of(app.inject("soon gone")), "ok");
    auto nonce = app.nonce_in_main_url();

    app.clock.advance(60s);
    EXPECT_EQ(text_of(app.take("wrong")), "none") << "still valid at 60 s";
    EXPECT_TRUE(app.stored());
    app.clock.advance(1s);
    EXPECT_EQ(text_of(app.take(nonce)), "none");
    EXPECT_FALSE(app.stored()) << "an expired question is dropped";
    app.clock.rewind(61s);
    EXPECT_EQ(text_of(app.take(nonce)), "none") << "gone for good";
}

TEST(QuickAsk, AClockThatReadsEarlierCountsAsNoTimePassed)
{
    QuickAskApp app;
    app.open_web_app();
    ASSERT_EQ(text_of(app.inject("q")), "ok");
    app.clock.rewind(1h);
    EXPECT_EQ(text_of(app.take(app.nonce_in_main_url())), "q");
}

TEST(QuickAsk, HideSearchHidesTheCallingWindow)
{
    QuickAskApp app;
    EXPECT_EQ(text_of(app.live.on_main([&] { return hide_search(app.live.app(), "search"); })), "ok");
    EXPECT_EQ(app.live.lines().back(), (Json { { "window", "search" }, { "hidden", true } }));
    EXPECT_EQ(text_of(app.live.on_main([&] { return hide_search(app.live.app(), "nowhere"); })),
        "window nowhere is not open");
}

} // namespace
} // namespace zelvo::quick_ask

namespace zelvo::quick_ask {
namespace {

TEST(QuickAskWindow, SitsAtTheBottomCentreOfTheWholeMonitor)
{
    struct Case {
        shell::Bounds monitor;
        std::pair<int, int> position;
    };
    const Case cases[] = {
        { .monitor = { 0, 0, 1920, 1080 }, .position = { 660, 958 } },
        // Odd room rounds toward zero; monitors left of and above the primary one have negative coordinates.
        { .monitor = { -1281, -50, 1281, 1024 }, .position = { -1281 + 340, -50 + 1024 - 122 } },
        // A monitor narrower than the window: the window hangs over both sides equally (toward zero).
        { .monitor = { 100, 0, 599, 800 }, .position = { 100, 678 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_window_position(c.monitor, 600, 102), c.position) << c.monitor.x << "," << c.monitor.width;
}

TEST(QuickAskWindow, OpensNothingWhileAnUpdateIsRequired)
{
    test::LiveApp live;
    auto update = std::make_shared<updater::UpdateState>();
    update->require_update();
    live.app().manage(update);
    auto shown = live.on_main([&] { return show_quick_ask_window(live.app()); });
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().text(), "Update Zelvo to continue");
    EXPECT_TRUE(live.lines_with("window").empty());
}

} // namespace
} // namespace zelvo::quick_ask
