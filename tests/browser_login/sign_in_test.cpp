/*
 * Runs the sign-in task against a scripted loopback reservation server and checks what it logs,
 * which fork it leaves pending, the single request it sends and the URL it opens. Each test runs
 * browser_sign_in_task to its end with block_on, then reads the fixture's log records, the
 * hand-off and the shell's browser openings. A subclass makes the browser fail to open, to show
 * that the fork stays pending and a later redeem click hands it over without reserving again.
 */
#include "sign_in_fixture.h"

#include "core/runtime.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::browser_login::testing {
namespace {

// The path of the reservation request; tests script their answer under it.
constexpr std::string_view kReservePathText = "/api/auth/v4/sessions/forks";

// Cycles through the 94 printable non-space ASCII characters: index 0 gives '!', index 93 gives
// '~', and index 94 wraps back to '!'.
std::string visible_ascii(std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text.push_back(static_cast<char>(0x21 + i % (0x7F - 0x21)));
    return text;
}

// An empty content_type adds no Content-Type header, as the 201 and 503 cases use.
test::ScriptedResponse response(unsigned status, std::string content_type, std::string body)
{
    test::ScriptedResponse scripted;
    scripted.status = status;
    if (!content_type.empty())
        scripted.headers.emplace_back("Content-Type", std::move(content_type));
    scripted.body = std::move(body);
    return scripted;
}

test::ScriptedResponse json_answer(std::string body)
{
    return response(200, "application/json", std::move(body));
}

// Builds the object through the JSON library, so bad selectors and codes still parse and reach the
// value checks.
test::ScriptedResponse answer(std::string selector, std::string user_code)
{
    return json_answer(core::Json { { "Selector", selector }, { "UserCode", user_code } }.dump());
}

// A 302 with no body; the redirect case expects the task to follow it to the /moved answer.
test::ScriptedResponse redirect_to(std::string location)
{
    test::ScriptedResponse scripted;
    scripted.status = 302;
    scripted.headers.emplace_back("Location", std::move(location));
    return scripted;
}

using SignInTask = SignInFixture;

// One reservation answer each: what is logged, and which selector is pending afterwards.
TEST_F(SignInTask, ReservationAnswersAreDecodedAndCheckedBeforeTheBrowserOpens)
{
    // 256 bytes is the longest selector accepted; the 257-byte case is rejected.
    const std::string long_selector = visible_ascii(256);
    struct Case {
        const char* name;
        test::ScriptedResponse response;
        // The error logged, or nullopt for a sign-in that reaches the browser.
        std::optional<std::string> error;
        std::string pending_selector; // when it reaches the browser
    };
    // When both values are bad, the user code is the one named in the error, as the last case
    // shows.
    const std::string invalid_code = "reserve returned an invalid user code";
    const std::string invalid_selector = "reserve returned an invalid selector";
    const Case cases[] = {
        { "good answer", answer("sel-1", "ABCD2345"), std::nullopt, "sel-1" },
        { "extra member", json_answer(R"({"Selector":"sel-2","Extra":[1,2],"UserCode":"Z0Y1X2W3"})"), std::nullopt,
            "sel-2" },
        { "members in the other order", json_answer(R"({"UserCode":"ABCD2345","Selector":"sel-3"})"), std::nullopt,
            "sel-3" },
        { "a redirect is followed", redirect_to("/moved"), std::nullopt, "sel-moved" },
        { "array form", json_answer(R"(["sel-4","ABCD2345"])"), std::nullopt, "sel-4" },
        { "any 2xx status", response(201, "", R"({"Selector":"sel-5","UserCode":"ABCD2345"})"), std::nullopt, "sel-5" },
        { "missing Selector", json_answer(R"({"UserCode":"ABCD2345"})"),
            "could not parse reserve response: missing field `Selector`", "" },
        { "Selector twice", json_answer(R"({"Selector":"a","UserCode":"ABCD2345","Selector":"b"})"),
            "could not parse reserve response: duplicate key \"Selector\" at line 1, column 39", "" },
        { "UserCode a number", json_answer(R"({"Selector":"a","UserCode":12345678})"),
            "could not parse reserve response: invalid type: \"UserCode\" must be a string, not number", "" },
        { "array of three", json_answer(R"(["a","ABCD2345","x"])"),
            "could not parse reserve response: invalid length 3, expected an array of the two strings Selector and "
            "UserCode",
            "" },
        { "trailing text", json_answer(R"({"Selector":"a","UserCode":"ABCD2345"} x)"),
            "could not parse reserve response: trailing characters at line 1, column 40", "" },
        { "not an object", json_answer(R"("ABCD2345")"),
            "could not parse reserve response: invalid type: string, expected an object with Selector and UserCode",
            "" },
        { "404 with a plain text body", response(404, "text/plain", "no fork here"),
            "reserve rejected (404 Not Found): no fork here", "" },
        { "503 with an empty body", response(503, "", ""), "reserve rejected (503 Service Unavailable): ", "" },
        { "user code with I", answer("a", "ABCDEFGI"), invalid_code, "" },
        { "user code with L", answer("a", "ABCDEFGL"), invalid_code, "" },
        { "user code with O", answer("a", "ABCDEFGO"), invalid_code, "" },
        { "user code with U", answer("a", "ABCDEFGU"), invalid_code, "" },
        { "user code in lower case", answer("a", "abcd2345"), invalid_code, "" },
        { "user code with a non-ASCII letter", answer("a", "ABCDEF\u00c9"), invalid_code, "" },
        { "user code of 7 symbols", answer("a", "ABCD234"), invalid_code, "" },
        { "user code of 9 symbols", answer("a", "ABCD23456"), invalid_code, "" },
        { "selector of 256 bytes", answer(long_selector, "ABCD2345"), std::nullopt, long_selector },
        { "selector of 257 bytes", answer(visible_ascii(257), "ABCD2345"), invalid_selector, "" },
        { "empty selector", answer("", "ABCD2345"), invalid_selector, "" },
        { "selector with a space", answer("a b", "ABCD2345"), invalid_selector, "" },
        { "selector with a tab", answer("a\tb", "ABCD2345"), invalid_selector, "" },
        { "both bad: the user code is named", answer("", "abc"), invalid_code, "" },
    };

    // Registered once, outside the loop, as the target of the redirect case.
    server.respond("/moved", answer("sel-moved", "ABCD2345"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond(std::string(kReservePathText), c.response);
        // All cases share one fixture, so the log and the hand-off are reset each time, and the
        // shell keeps earlier openings, hence the count taken before.
        log.clear();
        handoff->clear();
        const auto opened_before = browser_openings().size();

        core::block_on(browser_sign_in_task(shell.app(), handoff, loopback()));

        // A failing case logs exactly one error, leaves no fork pending and opens no browser.
        if (c.error) {
            EXPECT_EQ(records(), std::vector { error_record(*c.error) });
            EXPECT_FALSE(handoff->is_pending());
            EXPECT_EQ(browser_openings().size(), opened_before);
            continue;
        }
        // A passing case logs one info record, stores the answer's selector and opens the browser
        // once.
        EXPECT_EQ(records(), std::vector { info_record("browser opened; waiting for the callback") });
        auto pending = handoff->copy();
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->selector, c.pending_selector);
        EXPECT_EQ(browser_openings().size(), opened_before + 1);
    }
}

TEST_F(SignInTask, SendsOneGetWithTheAppVersionHeaderAndNothingOfItsOwnBesides)
{
    server.respond(std::string(kReservePathText), answer("sel", "ABCD2345"));
    // A trailing '/' of the web application's origin is not doubled.
    auto endpoints = loopback();
    endpoints.web_app_url += "//";
    core::block_on(browser_sign_in_task(shell.app(), handoff, std::move(endpoints)));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    // The bare path shows that the slashes appended above were not carried into the target.
    EXPECT_EQ(request.target, kReservePathText);
    // The version header is the only one the task adds; the checks below find no user agent,
    // cookie or authorization header and an empty body.
    EXPECT_EQ(request.header("x-kx-appversion"), std::optional<std::string>("linux-zelvo@0.5.11"));
    EXPECT_EQ(request.header("user-agent"), std::nullopt);
    EXPECT_EQ(request.header("cookie"), std::nullopt);
    EXPECT_EQ(request.header("authorization"), std::nullopt);
    EXPECT_EQ(request.body, "");
}

// The browser URL: the query and fragment exactly, rebuilt from the pending fork the task stored.
TEST_F(SignInTask, BrowserUrlCarriesTheStateInTheQueryAndTheOneTimePayloadInTheFragment)
{
    server.respond(std::string(kReservePathText), answer("sel", "ABCD2345"));
    core::block_on(browser_sign_in_task(shell.app(), handoff, loopback()));

    auto pending = handoff->copy();
    ASSERT_TRUE(pending);
    // A 32-byte key and a 22-character state drawn only from the URL-safe base64 alphabet, with no
    // padding.
    ASSERT_EQ(pending->key.size(), 32u);
    ASSERT_EQ(pending->state.size(), 22u);
    EXPECT_EQ(pending->state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);

    // 32 bytes make ten groups of 3 plus one of 2, so 11 groups of 4 give 44 characters ending in
    // one '=', which the URL writes as %3D, with + as %2B and / as %2F.
    const std::string encoded_key = core::base64_encode(pending->key.view());
    ASSERT_EQ(encoded_key.size(), 44u);
    std::string key_in_url;
    for (char c : encoded_key)
        key_in_url += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);

    auto opened = browser_openings();
    ASSERT_EQ(opened.size(), 1u);
    // The state goes in the query of the percent-encoded redirect URL; the user code, key and
    // platform name go in the fragment, joined by %3A.
    EXPECT_EQ(opened[0],
        std::string(kAccountOrigin) + "/desktop/login?app=zelvo&pv=3&redirectUrl=korvan-zelvo%3A%2F%2Flogin%3Fstate%3D"
            + pending->state + "#payload=0%3AABCD2345%3A" + key_in_url + "%3Alinux-zelvo");

    // A second sign-in makes a new key and state and replaces the first fork.
    core::block_on(browser_sign_in_task(shell.app(), handoff, loopback()));
    auto second = handoff->copy();
    ASSERT_TRUE(second);
    EXPECT_NE(second->state, pending->state);
    EXPECT_FALSE(second->key.equals(pending->key.view()));
}

TEST_F(SignInTask, FailuresBeforeAnyAnswerAreLoggedWithTheirCause)
{
    // No account service: the task ends at once, before any request.
    auto no_origin = loopback();
    // The task logs the account service's error verbatim and stops before sending anything.
    no_origin.account_service = fail("unknown Korvan environment 'example.com'");
    core::block_on(browser_sign_in_task(shell.app(), handoff, std::move(no_origin)));
    EXPECT_EQ(records(), std::vector { error_record("unknown Korvan environment 'example.com'") });
    EXPECT_TRUE(server.requests().empty());

    // Nothing listens: the HTTP client's description follows the fixed text.
    std::string closed_url;
    {
        // The server is destroyed at the end of the block, so the connection to its URL fails.
        test::HttpServer gone;
        closed_url = gone.url();
    }
    log.clear();
    core::block_on(
        browser_sign_in_task(shell.app(), handoff, SignInEndpoints { closed_url, std::string(kAccountOrigin) }));
    auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Error);
    // Only the fixed prefix is compared, since the rest is the HTTP client's own text; the size
    // check requires that text not to be empty.
    EXPECT_TRUE(logged[0].message.starts_with("reserve request failed: ")) << logged[0].message;
    EXPECT_GT(logged[0].message.size(), std::string_view("reserve request failed: ").size());
    EXPECT_FALSE(handoff->is_pending());
}

// Opening the browser fails with this text, which the task logs after "failed to open browser: ".
test::LiveAppOptions failing_browser()
{
    return { .webviews = { { "zelvo-window" } }, .browser_failure = "NotFound" };
}

class BrowserThatWillNotOpen : public SignInFixture {
protected:
    BrowserThatWillNotOpen()
        : SignInFixture(failing_browser())
    {
    }
};

TEST_F(BrowserThatWillNotOpen, KeepsTheForkPendingSoTheSecondClickHandsItOver)
{
    // The '/' must come out percent-encoded in the hand-off URL checked below.
    server.respond(std::string(kReservePathText), answer("sel/1", "ABCD2345"));
    core::block_on(browser_sign_in_task(shell.app(), handoff, loopback()));
    EXPECT_EQ(records(), std::vector { error_record("failed to open browser: NotFound") });
    auto pending = handoff->copy();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->selector, "sel/1");

    log.clear();
    // With a fork pending, the redeem click navigates the main webview to the hand-off URL instead
    // of reserving again.
    shell.on_main(
        [&] { EXPECT_EQ(start_browser_login(shell.app(), handoff, true, loopback()), Result<core::Json>(nullptr)); });
    EXPECT_EQ(navigations(), std::vector { expected_handoff_url(*pending, server.url()) });
    EXPECT_EQ(records(), std::vector { info_record("handed the fork to the web app") });
    // The fork stays pending after the hand-off, and the one reservation of the first run is still
    // the only request.
    EXPECT_TRUE(handoff->is_pending());
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
} // namespace zelvo::browser_login::testing
