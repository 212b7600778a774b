#include "sign_in_fixture.h"

#include "core/runtime.h"
#include "oauth/callback_channel.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::browser_login::testing {
namespace {

constexpr std::string_view kState = "AbC-_defGHIjklMNOpqr01"; // 22 characters, as the sign-in makes them

std::string every_byte_encoded(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// What reached the OAuth channel: everything received up to a marker this test publishes itself.
std::vector<std::string> drain_oauth(oauth::OauthCallbackReceiver& receiver)
{
    const auto marker = core::parse_absolute_url("korvan-zelvo://oauth/callback?marker").value();
    oauth::oauth_callback_channel().publish(marker);
    std::vector<std::string> seen;
    for (;;) {
        auto next = core::block_on([](oauth::OauthCallbackReceiver& r) -> core::Task<Result<boost::urls::url>> {
            co_return co_await r.recv();
        }(receiver));
        if (!next) {
            ADD_FAILURE() << next.error().text();
            return seen;
        }
        if (next->buffer() == marker.buffer())
            return seen;
        seen.emplace_back(next->buffer());
    }
}

using DeepLink = SignInFixture;

TEST_F(DeepLink, EventsAreMatchedAgainstThePendingSignIn)
{
    const std::string right = "korvan-zelvo://login?state=" + std::string(kState);
    const std::string wrong = "korvan-zelvo://login?state=AbC-_defGHIjklMNOpqr02";
    const std::string oauth = "korvan-zelvo://oauth/callback?code=abc&state=xyz";
    const auto handed = info_record("handed the fork to the web app");
    const auto unmatched = warn_record("callback did not match a sign-in in progress");
    const auto other_state = warn_record("ignoring callback with an unrecognised state");
    const auto no_state = warn_record("callback carried no state");

    struct Case {
        const char* name;
        core::Json payload;
        std::optional<std::string> pending_state; // the fork stored before the event
        std::vector<test::CapturedRecord> logged;
        bool handed_over;
        bool still_pending;
        std::vector<std::string> published; // on the OAuth channel
    };
    const Case cases[] = {
        { "matching state", core::Json::array({ right }), std::string(kState), { handed }, true, false, {} },
        { "another state keeps the fork", core::Json::array({ wrong }), std::string(kState), { other_state, unmatched },
            false, true, {} },
        { "a later right state still matches", core::Json::array({ wrong, right }), std::string(kState),
            { other_state, unmatched, handed }, true, false, {} },
        { "nothing pending", core::Json::array({ right }), std::nullopt, { unmatched }, false, false, {} },
        { "no query at all", core::Json::array({ "korvan-zelvo://login" }), std::string(kState), { no_state }, false,
            true, {} },
        { "a query without state", core::Json::array({ "korvan-zelvo://login?stat=" + std::string(kState) }),
            std::string(kState), { no_state }, false, true, {} },
        { "only the first state counts",
            core::Json::array({ "korvan-zelvo://login?state=nope&state=" + std::string(kState) }), std::string(kState),
            { other_state, unmatched }, false, true, {} },
        { "percent-encoded state", core::Json::array({ "korvan-zelvo://login?state=" + every_byte_encoded(kState) }),
            std::string(kState), { handed }, true, false, {} },
        { "'+' is a space", core::Json::array({ "korvan-zelvo://login?state=two+words" }), std::string("two words"),
            { handed }, true, false, {} },
        { "%20 is a space too", core::Json::array({ "korvan-zelvo://login?state=two%20words" }),
            std::string("two words"), { handed }, true, false, {} },
        { "a state of other length", core::Json::array({ right + "x" }), std::string(kState),
            { other_state, unmatched }, false, true, {} },
        { "any other host and path is a sign-in return",
            core::Json::array({ "korvan-zelvo://elsewhere/some/path?state=" + std::string(kState) }),
            std::string(kState), { handed }, true, false, {} },
        { "the oauth host with another path is a sign-in return",
            core::Json::array({ "korvan-zelvo://oauth/other?state=" + std::string(kState) }), std::string(kState),
            { handed }, true, false, {} },
        { "scheme in capitals", core::Json::array({ "KORVAN-ZELVO://login?state=" + std::string(kState) }),
            std::string(kState), { handed }, true, false, {} },
        { "an OAuth redirect goes to the channel and nowhere else", core::Json::array({ oauth }), std::string(kState),
            {}, false, true, { oauth } },
        { "an OAuth redirect with the sign-in's state is still only an OAuth redirect",
            core::Json::array({ "korvan-zelvo://oauth/callback?state=" + std::string(kState) }), std::string(kState),
            {}, false, true, { "korvan-zelvo://oauth/callback?state=" + std::string(kState) } },
        { "other schemes are ignored",
            core::Json::array({ "https://zelvo.korvan.com/login?state=" + std::string(kState) }), std::string(kState),
            {}, false, true, {} },
        { "not an array", core::Json { { "url", right } }, std::string(kState), {}, false, true, {} },
        { "a string that is no URL drops the whole event", core::Json::array({ right, oauth, "not a url" }),
            std::string(kState), {}, false, true, {} },
        { "an element that is no string drops the whole event", core::Json::array({ right, 7 }), std::string(kState),
            {}, false, true, {} },
        { "empty array", core::Json::array(), std::string(kState), {}, false, true, {} },
    };

    auto oauth_receiver = oauth::oauth_callback_channel().subscribe();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handoff->clear();
        std::optional<PendingFork> stored;
        if (c.pending_state) {
            stored = fork_with("sel/ector+=", *c.pending_state);
            handoff->set(copy_fork(*stored));
        }
        log.clear();
        const auto navigated_before = navigations().size();

        shell.on_main([&] { handle_deep_link_urls(shell.app(), c.payload); });

        EXPECT_EQ(records(), c.logged);
        auto navigated = navigations();
        navigated.erase(navigated.begin(), navigated.begin() + static_cast<std::ptrdiff_t>(navigated_before));
        if (c.handed_over) {
            ASSERT_TRUE(stored);
            // The selector's '/', '+' and '=' are escaped; sk is the key in 43 URL-safe characters.
            EXPECT_EQ(navigated, std::vector { expected_handoff_url(*stored) });
            EXPECT_TRUE(navigated[0].ends_with("&pv=3&p=1&returnUrl=%2F"));
            const std::string_view url = navigated[0];
            const auto sk = url.find("&sk=");
            ASSERT_NE(sk, std::string_view::npos);
            EXPECT_EQ(url.substr(0, sk), "https://zelvo.korvan.com/login#selector=sel%2Fector%2B%3D");
            EXPECT_EQ(url.find('&', sk + 4) - (sk + 4), 43u);
        } else {
            EXPECT_TRUE(navigated.empty());
        }
        EXPECT_EQ(handoff->is_pending(), c.still_pending);
        if (c.still_pending) {
            EXPECT_EQ(handoff->copy()->state, *c.pending_state);
        }
        EXPECT_EQ(drain_oauth(oauth_receiver), c.published);
    }
}

} // namespace
} // namespace zelvo::browser_login::testing
