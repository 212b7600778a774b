/*
 * Drives handle_deep_link_urls with a sign-in fork held in the fixture's handoff. Each case stores
 * a fork with a given state, or none. It then runs the handler on the shell's main thread with a
 * JSON payload of URLs. Afterwards it compares the log records, the navigations made during the
 * case, whether the fork is still pending, and the URLs that reached the OAuth callback channel.
 * The cases show these rules: the first state parameter is compared after percent and '+'
 * decoding, and the oauth/callback path goes only to the channel. Other schemes are ignored, and
 * one bad element drops the whole event.
 */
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

// Encodes every byte, plain or not, with uppercase hex; for example "A_" becomes "%41%5F", so the
// state reaches the handler with no literal character left and only a decoded comparison can match
// it.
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
    // The marker is published after the handler has run, so everything read before it came from
    // the current case, and reading up to it leaves the receiver empty for the next case; a failed
    // receive is recorded as a test failure and what was read so far is returned.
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
        // URLs are compared by their text, so the marker is told apart from a real callback only
        // by its query.
        if (next->buffer() == marker.buffer())
            return seen;
        seen.emplace_back(next->buffer());
    }
}

using DeepLink = SignInFixture;

TEST_F(DeepLink, EventsAreMatchedAgainstThePendingSignIn)
{
    // wrong differs from kState only in its last character, and the state-length case appends one,
    // so neither a near match nor a prefix match is accepted.
    const std::string right = "korvan-zelvo://login?state=" + std::string(kState);
    const std::string wrong = "korvan-zelvo://login?state=AbC-_defGHIjklMNOpqr02";
    const std::string oauth = "korvan-zelvo://oauth/callback?code=abc&state=xyz";
    const auto handed = info_record("handed the fork to the web app");
    const auto unmatched = warn_record("callback did not match a sign-in in progress");
    const auto other_state = warn_record("ignoring callback with an unrecognised state");
    const auto no_state = warn_record("callback carried no state");

    // logged lists the expected records in order, and published lists the URLs expected on the
    // OAuth channel, empty unless a case sets it.
    struct Case {
        const char* name;
        core::Json payload;
        std::optional<std::string> pending_state; // the fork stored before the event
        std::vector<test::CapturedRecord> logged;
        bool handed_over;
        bool still_pending;
        std::vector<std::string> published {}; // on the OAuth channel
    };
    // A payload with several URLs is handled one URL at a time: a wrong state then the right one
    // logs other_state and unmatched before handing over. A string that is no URL, or an element
    // that is no string, drops every URL in the event, including a matching one that comes before
    // it.
    const Case cases[] = {
        { .name = "matching state",
            .payload = core::Json::array({ right }),
            .pending_state = std::string(kState),
            .logged = { handed },
            .handed_over = true,
            .still_pending = false },
        { .name = "another state keeps the fork",
            .payload = core::Json::array({ wrong }),
            .pending_state = std::string(kState),
            .logged = { other_state, unmatched },
            .handed_over = false,
            .still_pending = true },
        { .name = "a later right state still matches",
            .payload = core::Json::array({ wrong, right }),
            .pending_state = std::string(kState),
            .logged = { other_state, unmatched, handed },
            .handed_over = true,
            .still_pending = false },
        { .name = "nothing pending",
            .payload = core::Json::array({ right }),
            .pending_state = std::nullopt,
            .logged = { unmatched },
            .handed_over = false,
            .still_pending = false },
        { .name = "no query at all",
            .payload = core::Json::array({ "korvan-zelvo://login" }),
            .pending_state = std::string(kState),
            .logged = { no_state },
            .handed_over = false,
            .still_pending = true },
        { .name = "a query without state",
            .payload = core::Json::array({ "korvan-zelvo://login?stat=" + std::string(kState) }),
            .pending_state = std::string(kState),
            .logged = { no_state },
            .handed_over = false,
            .still_pending = true },
        { .name = "only the first state counts",
            .payload = core::Json::array({ "korvan-zelvo://login?state=nope&state=" + std::string(kState) }),
            .pending_state = std::string(kState),
            .logged = { other_state, unmatched },
            .handed_over = false,
            .still_pending = true },
        { .name = "percent-encoded state",
            .payload = core::Json::array({ "korvan-zelvo://login?state=" + every_byte_encoded(kState) }),
            .pending_state = std::string(kState),
            .logged = { handed },
            .handed_over = true,
            .still_pending = false },
        { .name = "'+' is a space",
            .payload = core::Json::array({ "korvan-zelvo://login?state=two+words" }),
            .pending_state = std::string("two words"),
            .logged = { handed },
            .handed_over = true,
            .still_pending = false },
        { .name = "%20 is a space too",
            .payload = core::Json::array({ "korvan-zelvo://login?state=two%20words" }),
            .pending_state = std::string("two words"),
            .logged = { handed },
            .handed_over = true,
            .still_pending = false },
        { .name = "a state of other length",
            .payload = core::Json::array({ right + "x" }),
            .pending_state = std::string(kState),
            .logged = { other_state, unmatched },
            .handed_over = false,
            .still_pending = true },
        { .name = "any other host and path is a sign-in return",
            .payload = core::Json::array({ "korvan-zelvo://elsewhere/some/path?state=" + std::string(kState) }),
            .pending_state = std::string(kState),
            .logged = { handed },
            .handed_over = true,
            .still_pending = false },
        { .name = "the oauth host with another path is a sign-in return",
            .payload = core::Json::array({ "korvan-zelvo://oauth/other?state=" + std::string(kState) }),
            .pending_state = std::string(kState),
            .logged = { handed },
            .handed_over = true,
            .still_pending = false },
        { .name = "scheme in capitals",
            .payload = core::Json::array({ "KORVAN-ZELVO://login?state=" + std::string(kState) }),
            .pending_state = std::string(kState),
            .logged = { handed },
            .handed_over = true,
            .still_pending = false },
        { .name = "an OAuth redirect goes to the channel and nowhere else",
            .payload = core::Json::array({ oauth }),
            .pending_state = std::string(kState),
            .logged = {},
            .handed_over = false,
            .still_pending = true,
            .published = { oauth } },
        { .name = "an OAuth redirect with the sign-in's state is still only an OAuth redirect",
            .payload = core::Json::array({ "korvan-zelvo://oauth/callback?state=" + std::string(kState) }),
            .pending_state = std::string(kState),
            .logged = {},
            .handed_over = false,
            .still_pending = true,
            .published = { "korvan-zelvo://oauth/callback?state=" + std::string(kState) } },
        { .name = "other schemes are ignored",
            .payload = core::Json::array({ "https://zelvo.korvan.com/login?state=" + std::string(kState) }),
            .pending_state = std::string(kState),
            .logged = {},
            .handed_over = false,
            .still_pending = true },
        { .name = "not an array",
            .payload = core::Json { { "url", right } },
            .pending_state = std::string(kState),
            .logged = {},
            .handed_over = false,
            .still_pending = true },
        { .name = "a string that is no URL drops the whole event",
            .payload = core::Json::array({ right, oauth, "not a url" }),
            .pending_state = std::string(kState),
            .logged = {},
            .handed_over = false,
            .still_pending = true },
        { .name = "an element that is no string drops the whole event",
            .payload = core::Json::array({ right, 7 }),
            .pending_state = std::string(kState),
            .logged = {},
            .handed_over = false,
            .still_pending = true },
        { .name = "empty array",
            .payload = core::Json::array(),
            .pending_state = std::string(kState),
            .logged = {},
            .handed_over = false,
            .still_pending = true },
    };

    // Subscribed once, before any case runs, so each case's drain sees only what that case
    // published and ends at its own marker.
    auto oauth_receiver = oauth::oauth_callback_channel().subscribe();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with an empty handoff. A copy of the stored fork is kept so the
        // expected hand-off URL can still be built after the handler has run.
        handoff->clear();
        std::optional<PendingFork> stored;
        if (c.pending_state) {
            // The selector holds '/', '+' and '=' so that their escaping in the hand-off URL is
            // exercised.
            stored = fork_with("sel/ector+=", *c.pending_state);
            handoff->set(copy_fork(*stored));
        }
        log.clear();
        // Navigations accumulate across cases; only those past this count belong to the current
        // one.
        const auto navigated_before = navigations().size();

        shell.on_main([&] { handle_deep_link_urls(shell.app(), c.payload); });

        EXPECT_EQ(records(), c.logged);
        auto navigated = navigations();
        navigated.erase(navigated.begin(), navigated.begin() + static_cast<std::ptrdiff_t>(navigated_before));
        if (c.handed_over) {
            ASSERT_TRUE(stored);
            // The selector's '/', '+' and '=' are escaped; sk is the key in 43 URL-safe characters.
            EXPECT_EQ(navigated, std::vector { expected_handoff_url(*stored) });
            // The URL must end with the pv, p and returnUrl parameters, returnUrl being an escaped
            // "/", and sk must come after the fragment's selector.
            EXPECT_TRUE(navigated[0].ends_with("&pv=3&p=1&returnUrl=%2F"));
            const std::string_view url = navigated[0];
            const auto sk = url.find("&sk=");
            ASSERT_NE(sk, std::string_view::npos);
            EXPECT_EQ(url.substr(0, sk), "https://zelvo.korvan.com/login#selector=sel%2Fector%2B%3D");
            // The key's length is the distance from just after "&sk=" to the next '&', which must
            // be 43.
            EXPECT_EQ(url.find('&', sk + 4) - (sk + 4), 43u);
        } else {
            EXPECT_TRUE(navigated.empty());
        }
        EXPECT_EQ(handoff->is_pending(), c.still_pending);
        if (c.still_pending) {
            // A fork left pending must be the one stored, judged by its state.
            EXPECT_EQ(handoff->copy()->state, *c.pending_state);
        }
        // Checked in every case, so an OAuth redirect is neither logged nor handed over, and no
        // other case publishes anything.
        EXPECT_EQ(drain_oauth(oauth_receiver), c.published);
    }
}

} // namespace
} // namespace zelvo::browser_login::testing
