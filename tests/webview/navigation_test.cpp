/*
 * Tests the navigation policy through `evaluate`, the view hooks from `make_view_hooks`,
 * `log_form` and `link_prompt_message`. `RecordedPolicy` builds a `NavigationPolicy` whose effect
 * callbacks only append text to a vector, and `decide` runs a verdict's effect the way a caller
 * would. Each test then compares the returned allow flag and the exact sequence of recorded
 * effects. Most tests first visit the local sign-in page, because the policy remembers that page
 * and later sign-outs return to it.
 */
#include "webview/links.h"
#include "webview/navigation.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <string>
#include <vector>

namespace zelvo::webview {
namespace {

// A policy whose effects are written down instead of done.
struct RecordedPolicy {
    // One entry per effect call, in call order, such as "load <url>", "return <url>" or "prompt
    // <url>", so a test can compare the whole sequence at once.
    std::vector<std::string> effects;
    // Read through the `update_required` callback at each evaluation, so a test can set it after
    // construction and the next decision sees it.
    bool update_required { false };
    NavigationPolicy policy;

    // Every callback captures `this`, so the object must stay where it was built; a copy's
    // callbacks would still write into the original. For that reason the hooks test allocates it
    // with `make_shared`.
    explicit RecordedPolicy(bool test_mode = false, std::string zelvo_url = "https://zelvo.korvan.com")
    {
        policy.zelvo_url = std::move(zelvo_url);
        policy.test_mode = test_mode;
        // A fresh sign-in page starts with no URL, as the update-required test checks.
        policy.login_page = std::make_shared<main_window::LoginPage>();
        policy.update_required = [this] { return update_required; };
        policy.effects.load_main_view
            = [this](std::string url, bool returning) { effects.push_back((returning ? "return " : "load ") + url); };
        policy.effects.sign_out = [this] { effects.push_back("sign out"); };
        policy.effects.begin_browser_login = [this] { effects.push_back("browser sign-in"); };
        policy.effects.open_in_browser = [this](std::string url) { effects.push_back("browser " + url); };
        policy.effects.prompt_for_link = [this](std::string url) { effects.push_back("prompt " + url); };
    }

    // The verdict, with its effect run.
    bool decide(const std::string& url)
    {
        // A verdict carries the allow flag and an optional effect; the effect runs only when one
        // is set.
        auto verdict = evaluate(policy, url);
        if (verdict.effect)
            verdict.effect();
        return verdict.allow;
    }
};

// The local sign-in page, on the app's own scheme rather than http.
constexpr const char* kLogin = "zelvo://localhost/login.html";

TEST(NavigationPolicy, DecidesEachKindOfUrl)
{
    struct Case {
        const char* url;
        bool allow;
        std::vector<std::string> effects;
    };
    // The guest rule matches the path prefix "/guest", so "/guestbook" matches but "/gues" does
    // not. On the account host, only the exact lowercase reasons "signout" and "session-expired"
    // sign out. Login, switch and authorize paths start browser sign-in even with doubled slashes.
    // The artifact shell is allowed at its exact path only, so the same path with a trailing slash
    // is refused.
    const Case cases[] = {
        { .url = "https://zelvo.korvan.com/u/0/chat/1", .allow = true, .effects = {} },
        { .url = "https://zelvo.korvan.com:443/", .allow = true, .effects = {} },
        { .url = "https://zelvo.korvan.com/guest",
            .allow = false,
            .effects = { "sign out", "return " + std::string(kLogin) } },
        { .url = "https://zelvo.korvan.com/guestbook",
            .allow = false,
            .effects = { "sign out", "return " + std::string(kLogin) } },
        { .url = "https://zelvo.korvan.com/gues", .allow = true, .effects = {} },
        { .url = "https://account.korvan.com/x?reason=signout",
            .allow = false,
            .effects = { "sign out", "return " + std::string(kLogin) } },
        { .url = "https://account.korvan.com/?a=1&reason=session-expired",
            .allow = false,
            .effects = { "sign out", "return " + std::string(kLogin) } },
        // Case matters; an account-service page that is no signal is a link of the maker's own.
        { .url = "https://account.korvan.com/x?reason=SignOut",
            .allow = false,
            .effects = { "browser https://account.korvan.com/x?reason=SignOut" } },
        { .url = "https://account.korvan.com//login?next=1", .allow = false, .effects = { "browser sign-in" } },
        { .url = "https://account.korvan.com/switch", .allow = false, .effects = { "browser sign-in" } },
        { .url = "https://account.korvan.com///authorize/x", .allow = false, .effects = { "browser sign-in" } },
        { .url = "https://account.korvan.com/Login",
            .allow = false,
            .effects = { "browser https://account.korvan.com/Login" } },
        { .url = "https://zelvo-api.korvan.com/zelvo/v1/artifact-shell", .allow = true, .effects = {} },
        { .url = "https://zelvo-api.korvan.com/zelvo/v1/artifact-shell/", .allow = false, .effects = {} },
        { .url = "https://zelvo-api.korvan.com/other", .allow = false, .effects = {} },
        { .url = "mailto:someone@example.com", .allow = false, .effects = {} },
        { .url = "data:text/html,hi", .allow = false, .effects = {} },
        { .url = "about:blank", .allow = false, .effects = {} },
        { .url = "file:///etc/passwd", .allow = false, .effects = {} },
        { .url = "https://korvan.com/pricing", .allow = false, .effects = { "browser https://korvan.com/pricing" } },
        { .url = "https://docs.korvan.com/a", .allow = false, .effects = { "browser https://docs.korvan.com/a" } },
        { .url = "https://evilkorvan.com/a", .allow = false, .effects = { "prompt https://evilkorvan.com/a" } },
        { .url = "http://example.org/x?y#z", .allow = false, .effects = { "prompt http://example.org/x?y#z" } },
        // A web page that merely has the local host name is a web page.
        { .url = "http://localhost/login.html", .allow = false, .effects = { "prompt http://localhost/login.html" } },
    };
    // Every case gets a fresh policy that has already seen `kLogin`, so "return" effects have a
    // page to go to. The clear drops the "load" effect of that first visit.
    for (const auto& c : cases) {
        RecordedPolicy recorded;
        ASSERT_TRUE(recorded.decide(kLogin));
        recorded.effects.clear();
        EXPECT_EQ(recorded.decide(c.url), c.allow) << c.url;
        EXPECT_EQ(recorded.effects, c.effects) << c.url;
    }
}

// Only the first local page triggers the web app load; a repeat or a different local page is
// allowed with no further effect, and the remembered page stays the first one.
TEST(NavigationPolicy, TheFirstLocalPageIsRememberedAndLoadsTheWebAppOnce)
{
    RecordedPolicy recorded;
    EXPECT_TRUE(recorded.decide(kLogin));
    EXPECT_TRUE(recorded.decide(kLogin));
    EXPECT_TRUE(recorded.decide("zelvo://localhost/settings.html"));
    EXPECT_EQ(recorded.effects, (std::vector<std::string> { "load https://zelvo.korvan.com" }));
    EXPECT_EQ(recorded.policy.login_page->url(), kLogin);
}

// In test mode every URL is allowed, with no effects, yet the first local page is still
// remembered.
TEST(NavigationPolicy, TestModeAllowsEverythingAndLoadsNothing)
{
    RecordedPolicy recorded(true);
    for (const char* url : { "https://example.org/", "mailto:a@b", "https://zelvo.korvan.com/guest", kLogin })
        EXPECT_TRUE(recorded.decide(url)) << url;
    EXPECT_TRUE(recorded.effects.empty());
    EXPECT_EQ(recorded.policy.login_page->url(), kLogin);
}

// With no sign-in page remembered yet, the sign-out effect runs but has no page to return to.
TEST(NavigationPolicy, AnEndedSessionWithoutASignInPageCannotReturn)
{
    RecordedPolicy recorded;
    EXPECT_FALSE(recorded.decide("https://zelvo.korvan.com/guest"));
    EXPECT_EQ(recorded.effects, (std::vector<std::string> { "sign out" }));
}

// While an update is required, every URL is refused without effects and the sign-in page is never
// recorded.
TEST(NavigationPolicy, WhileAnUpdateIsRequiredEvenALocalPageIsRefused)
{
    RecordedPolicy recorded;
    recorded.update_required = true;
    for (const char* url : { kLogin, "https://zelvo.korvan.com/", "https://example.org/" })
        EXPECT_FALSE(recorded.decide(url)) << url;
    EXPECT_TRUE(recorded.effects.empty());
    EXPECT_FALSE(recorded.policy.login_page->url());
}

// The staging host's environment is its host minus the first label, here "dev.korvan-staging.com".
// Hosts under that environment open in the browser, its account login starts browser sign-in, and
// a host elsewhere under the staging domain is prompted for.
TEST(NavigationPolicy, AStagingWebAppOpensItsEnvironmentsLinksWithoutAPrompt)
{
    RecordedPolicy recorded(false, "https://zelvo.dev.korvan-staging.com");
    EXPECT_FALSE(recorded.decide("https://help.dev.korvan-staging.com/x"));
    EXPECT_FALSE(recorded.decide("https://account.dev.korvan-staging.com/login"));
    EXPECT_FALSE(recorded.decide("https://other.korvan-staging.com/"));
    EXPECT_EQ(recorded.effects,
        (std::vector<std::string> { "browser https://help.dev.korvan-staging.com/x", "browser sign-in",
            "prompt https://other.korvan-staging.com/" }));
}

// The hooks as WebKitGTK calls them: allowed and user-started navigations are decided at once; other refusals wait
// for the response, where a frame's document loads and the top frame's is refused with its effect.
TEST(NavigationPolicy, HooksDecideAtTheResponseWhatNoUserStarted)
{
    auto recorded = std::make_shared<RecordedPolicy>();
    // This is the aliasing constructor: it points at the policy member but shares ownership of the
    // whole `RecordedPolicy`, so the hooks keep the recorder and its callbacks alive.
    auto policy = std::shared_ptr<const NavigationPolicy>(recorded, &recorded->policy);
    auto hooks = make_view_hooks(policy);
    using shell::NavigationDecision;
    const std::string outside = "https://example.org/";

    EXPECT_EQ(
        hooks.on_navigation({ .url = outside, .main_frame = true, .user_gesture = true }), NavigationDecision::Deny);
    EXPECT_EQ(recorded->effects, (std::vector<std::string> { "prompt " + outside }));

    recorded->effects.clear();
    // Without a user gesture the refusal is put off, so the navigation itself is allowed and
    // nothing is recorded until the response.
    EXPECT_EQ(
        hooks.on_navigation({ .url = outside, .main_frame = true, .user_gesture = false }), NavigationDecision::Allow);
    EXPECT_TRUE(recorded->effects.empty());
    EXPECT_EQ(
        hooks.on_response({ .url = outside, .main_frame = false, .user_gesture = false }), NavigationDecision::Allow);
    EXPECT_TRUE(recorded->effects.empty());
    EXPECT_EQ(
        hooks.on_response({ .url = outside, .main_frame = true, .user_gesture = false }), NavigationDecision::Deny);
    EXPECT_EQ(recorded->effects, (std::vector<std::string> { "prompt " + outside }));

    recorded->effects.clear();
    // A new window for the web app's own URL records nothing, while a site of the maker opens in
    // the browser.
    hooks.on_new_window({ .url = "https://zelvo.korvan.com/" });
    hooks.on_new_window({ .url = "https://korvan.com/" });
    EXPECT_EQ(recorded->effects, (std::vector<std::string> { "browser https://korvan.com/" }));

    recorded->update_required = true;
    EXPECT_EQ(
        hooks.on_navigation({ .url = kLogin, .main_frame = true, .user_gesture = false }), NavigationDecision::Deny);
}

TEST(NavigationPolicy, LogFormKeepsSchemeAndHostOnly)
{
    // User info, port, path, query and fragment are all dropped; a URL without a host keeps only
    // its scheme.
    EXPECT_EQ(log_form("https://user@example.org:8443/secret/path?token=1#x"), "https://example.org");
    EXPECT_EQ(log_form("mailto:someone@example.com"), "mailto");
    EXPECT_EQ(log_form("data:text/html,<b>secret</b>"), "data");
    EXPECT_EQ(log_form("file:///home/me/secret"), "file");
}

TEST(LinkPrompt, MessageNamesTheHostAndCutsLongLinksAt300Characters)
{
    std::string base = "https://example.org/";
    // `base` has 20 characters, so `exact` is 20 plus 280 'a's, which is exactly 300 and is shown
    // whole; `longer` has 301 characters and is cut to 300 plus an ellipsis.
    std::string exact = base + std::string(300 - base.size(), 'a');
    EXPECT_EQ(link_prompt_message(exact), "This link goes to example.org, outside Korvan.\n\n" + exact);
    std::string longer = exact + "b";
    EXPECT_EQ(link_prompt_message(longer), "This link goes to example.org, outside Korvan.\n\n" + exact + "\u2026");
}

} // namespace
} // namespace zelvo::webview
