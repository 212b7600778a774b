// The deep-link plug-in in one process: the rule for command lines, its settings and its page commands.
// (Second launches from real processes: single_instance_test.cpp.)

#include "shell/plugins/deep_link.h"

#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "support/shell/live_app.h"

#include <gtest/gtest.h>

namespace zelvo::shell {
namespace {

using core::Json;

// Plug-in settings take the shape deep-link → desktop → schemes, a list of scheme names. The
// deep-link tests pass them as config_granting's second argument.
const Json kSettings = Json { { "deep-link", { { "desktop", { { "schemes", Json::array({ "korvan-zelvo" }) } } } } } };

// The scheme is compared without regard to case, and an opaque form without "//" also counts. A
// longer scheme that merely starts with the configured one does not, and neither do a bare word, a
// scheme-relative path, an invalid host or an empty string.
TEST(DeepLink, OnlyALoneAbsoluteUrlOfAConfiguredSchemeCounts)
{
    const std::vector<std::string> schemes { "korvan-zelvo" };
    struct Case {
        const char* argument;
        bool counts;
    };
    const Case cases[] = {
        { "korvan-zelvo://login?state=abc", true },
        { "Korvan-Zelvo://login", true },
        { "korvan-zelvo:opaque", true },
        { "https://zelvo.korvan.com/", false },
        { "korvan-zelvo-evil://login", false },
        { "korvan-zelvo", false },
        { "//korvan-zelvo/login", false },
        { "korvan-zelvo://bad host/", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeepLinkPlugin::is_deep_link(c.argument, schemes), c.counts) << c.argument;
}

TEST(DeepLink, PageCommandsSeeTheCurrentLink)
{
    auto plugin = std::make_shared<DeepLinkPlugin>();
    std::vector<Json> native;
    auto config = test::config_granting(
        { "deep-link.get_current", "deep-link.register", "deep-link.is_registered" }, kSettings);
    // The start-up arguments carry no link, so the only links come from the handle_cli_arguments
    // calls in on_ready.
    test::LiveApp live({ .config = std::move(config),
        .plugins = { plugin },
        .argv = { "/usr/bin/zelvo-desktop" },
        .cwd = "/",
        .on_ready = [&](const App& app) {
            app.listen_any("deep-link://new-url", [&](const Json& payload) { native.push_back(payload); });
            // An argument besides the link means the command line is not a lone link: the call
            // returns false and nothing is emitted, so "a" is not yet current.
            EXPECT_FALSE(plugin->handle_cli_arguments(app, { "/usr/bin/zelvo-desktop", "korvan-zelvo://a", "extra" }));
            EXPECT_TRUE(plugin->handle_cli_arguments(app, { "/usr/bin/zelvo-desktop", "korvan-zelvo://a" }));
            EXPECT_TRUE(plugin->handle_cli_arguments(app, { "/usr/bin/zelvo-desktop", "korvan-zelvo://b" }));
        } });
    live.write_input(R"({"id":1,"cmd":"deep-link.get_current"}
{"id":2,"cmd":"deep-link.register","args":{"protocol":"korvan-zelvo"}}
{"id":3,"cmd":"deep-link.is_registered","args":{"protocol":"korvan-zelvo"}}
)");
    ASSERT_EQ(live.finish(), std::optional<int>(0));
    // Each accepted link is emitted once to native listeners, with the payload being a one-element
    // array of the link.
    EXPECT_EQ(native, (std::vector<Json> { Json::array({ "korvan-zelvo://a" }), Json::array({ "korvan-zelvo://b" }) }));
    EXPECT_EQ(live.reply(1).value_or(Json())["ok"], Json::array({ "korvan-zelvo://b" }))
        << "the latest link is current";
    // register and is_registered both answer with an error whose text mentions a .desktop file,
    // rather than with a result.
    for (int id : { 2, 3 })
        EXPECT_NE(
            live.reply(id).value_or(Json()).value("error", std::string()).find(".desktop file"), std::string::npos);
}

// The start-up argument is a URL, but not of a configured scheme, so no link becomes current and
// get_current answers null.
TEST(DeepLink, NoLinkYetIsNull)
{
    test::LiveApp live({ .config = test::config_granting({ "deep-link.get_current" }, kSettings),
        .plugins = { std::make_shared<DeepLinkPlugin>() },
        .argv = { "/usr/bin/zelvo-desktop", "https://zelvo.korvan.com/" },
        .cwd = "/" });
    live.send_line({ { "id", 1 }, { "cmd", "deep-link.get_current" } });
    ASSERT_EQ(live.finish(), std::optional<int>(0));
    EXPECT_EQ(live.reply(1).value_or(Json()), (Json { { "id", 1 }, { "ok", nullptr } }));
}

TEST(DeepLink, MalformedSchemeSettingsStopTheStart)
{
    // Each case breaks the shape differently: deep-link given as a string, schemes given as a
    // string, and schemes given as a list holding a number.
    const Json cases[] = {
        Json { { "deep-link", "korvan-zelvo" } },
        Json { { "deep-link", { { "desktop", { { "schemes", "korvan-zelvo" } } } } } },
        Json { { "deep-link", { { "desktop", { { "schemes", Json::array({ 7 }) } } } } } },
    };
    for (const auto& settings : cases) {
        // A fresh Builder for each case keeps one failed build from affecting the next.
        Builder builder;
        builder.plugin(std::make_shared<DeepLinkPlugin>());
        auto built = builder.build(test::config_granting({}, settings), headless::make_backend(headless::Options {}));
        EXPECT_FALSE(built.has_value()) << settings.dump();
    }
}

} // namespace
} // namespace zelvo::shell
