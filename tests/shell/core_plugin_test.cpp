// The shell's own page commands ("core.<group>.<command>") through the headless backend.

#include "shell/plugins/core_plugin.h"

#include "shell/local_pages.h"
#include "support/shell/live_app.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace zelvo::shell {
namespace {

using core::Json;

// The list that config_granting grants, reused by every test here. It includes a name the plug-in
// does not define, so call 9 in the second test shows how an unknown command is answered.
const std::vector<std::string> kCoreCommands = { "core.app.name", "core.app.version", "core.app.identifier",
    "core.app.exit", "core.event.listen", "core.event.emit", "core.event.emit_to", "core.window.is_visible",
    "core.window.hide", "core.window.is_focused", "core.webview.url", "core.window.set_size", "core.app.nothing" };

// A page may emit any valid event name to pages, including the name used for native deep links,
// but its emits must never reach listen_any listeners in native code.
TEST(CorePlugin, PageEventsReachPagesButNeverNativeListeners)
{
    int native_calls = 0;
    test::LiveApp live({ .config = test::config_granting(kCoreCommands),
        .plugins = { std::make_shared<CorePlugin>() },
        .webviews = { { "main" }, { "overlay", "main" } },
        .on_ready = [&](const App& app) {
            // Native listeners cover both event names that the page calls below emit.
            app.listen_any("deep-link://new-url", [&](const Json&) { ++native_calls; });
            app.listen_any("page-event", [&](const Json&) { ++native_calls; });
            // The listener is live: a native emit reaches it.
            app.emit("deep-link://new-url", Json::array({ "korvan-zelvo://native" }));
        } });
    // Calls 1 and 2 emit a native event name from a page. Call 3 names its target as an object
    // with a label. Call 4 has a name with a space and "!". Call 5 asks to listen to a native
    // event name.
    live.write_input(
        R"({"id":1,"cmd":"core.event.emit","args":{"event":"deep-link://new-url","payload":["korvan-zelvo://forged"]},"webview":"main"}
{"id":2,"cmd":"core.event.emit_to","args":{"target":"overlay","event":"deep-link://new-url","payload":["korvan-zelvo://forged"]},"webview":"main"}
{"id":3,"cmd":"core.event.emit_to","args":{"target":{"label":"main"},"event":"page-event"},"webview":"main"}
{"id":4,"cmd":"core.event.emit","args":{"event":"bad name!"},"webview":"main"}
{"id":5,"cmd":"core.event.listen","args":{"event":"deep-link://new-url"},"webview":"main"}
)");
    ASSERT_EQ(live.finish(), std::optional<int>(0));

    // A count of 1 means none of the page calls 1 to 3 reached a native listener; only the
    // on_ready emit did.
    EXPECT_EQ(native_calls, 1) << "only the native emit reached the native listener";
    for (int id : { 1, 2, 3, 5 })
        EXPECT_EQ(live.reply(id).value_or(Json()), (Json { { "id", id }, { "ok", nullptr } })) << "call " << id;
    EXPECT_NE(
        live.reply(4).value_or(Json()).value("error", std::string()).find("invalid event name"), std::string::npos);

    // Each delivered event is recorded as its target web view and its payload as JSON text. Call 3
    // had no payload, so its payload reads "null".
    std::vector<std::pair<std::string, std::string>> delivered; // (web view, payload)
    for (const auto& event : live.events())
        delivered.emplace_back(event["webview"].get<std::string>(), event["payload"].dump());
    std::vector<std::pair<std::string, std::string>> expected = {
        // The native emit (to every page), call 1 (every page), call 2 (one web view), call 3 (one web view).
        { "main", R"(["korvan-zelvo://native"])" },
        { "overlay", R"(["korvan-zelvo://native"])" },
        { "main", R"(["korvan-zelvo://forged"])" },
        { "overlay", R"(["korvan-zelvo://forged"])" },
        { "overlay", R"(["korvan-zelvo://forged"])" },
        { "main", "null" },
    };
    // Both lists are sorted before comparing, so the order in which events reach the two web views
    // is not part of what the test checks.
    std::sort(delivered.begin(), delivered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(delivered, expected);
}

TEST(CorePlugin, AnswersAppWindowAndWebviewCommands)
{
    test::LiveApp live({ .config = test::config_granting(kCoreCommands),
        .plugins = { std::make_shared<CorePlugin>() },
        .webviews = { { "main" } } });
    // Calls run in input order, so is_visible reads true before the hide in call 5 and false after
    // it. Call 8 names a window and web view that do not exist. Call 11 passes the exit code as a
    // string.
    live.write_input(R"({"id":1,"cmd":"core.app.name","webview":"main"}
{"id":2,"cmd":"core.app.version","webview":"main"}
{"id":3,"cmd":"core.app.identifier","webview":"main"}
{"id":4,"cmd":"core.window.is_visible","webview":"main"}
{"id":5,"cmd":"core.window.hide","webview":"main"}
{"id":6,"cmd":"core.window.is_visible","webview":"main"}
{"id":7,"cmd":"core.webview.url","webview":"main"}
{"id":8,"cmd":"core.window.is_visible","webview":"gone","window":"gone"}
{"id":9,"cmd":"core.app.nothing","webview":"main"}
{"id":10,"cmd":"core.window.is_focused","webview":"main"}
{"id":11,"cmd":"core.app.exit","args":{"code":"seven"},"webview":"main"}
)");
    // Call 11 is refused, so nothing asks the loop to end with a code; it ends with 0 once the
    // input runs out.
    const auto exit_code = live.finish();
    auto ok = [&](int id) { return live.reply(id).value_or(Json())["ok"]; };
    auto error = [&](int id) { return live.reply(id).value_or(Json()).value("error", std::string()); };
    EXPECT_EQ(ok(1), "Zelvo");
    EXPECT_EQ(ok(2), "0.5.11");
    EXPECT_EQ(ok(3), "com.korvan.zelvo");
    EXPECT_EQ(ok(4), true);
    EXPECT_EQ(ok(5), Json());
    EXPECT_EQ(ok(6), false);
    // The page's URL is the local origin followed by /index.html.
    EXPECT_EQ(ok(7), std::string(kLocalOrigin) + "/index.html") << live.reply(7).value_or(Json()).dump();
    EXPECT_NE(error(8).find("the calling window \"gone\" is gone"), std::string::npos) << error(8);
    EXPECT_EQ(error(9), "unknown command: core.app.nothing");
    // In the headless backend the window does not report focus, so the answer is false.
    EXPECT_EQ(ok(10), false);
    EXPECT_NE(error(11).find("\"code\" must be a whole number"), std::string::npos) << error(11);
    EXPECT_EQ(exit_code, std::optional<int>(0));
}

TEST(CorePlugin, AppExitEndsTheLoopWithTheCode)
{
    test::LiveApp live({ .config = test::config_granting(kCoreCommands),
        .plugins = { std::make_shared<CorePlugin>() },
        .webviews = { { "main" } } });
    // The reply to exit is sent as a null success, and the code 7 from the arguments becomes
    // finish's return value.
    live.send_line({ { "id", 1 }, { "cmd", "core.app.exit" }, { "args", { { "code", 7 } } }, { "webview", "main" } });
    const auto exit_code = live.finish();
    EXPECT_EQ(live.reply(1).value_or(Json())["ok"], Json());
    EXPECT_EQ(exit_code, std::optional<int>(7));
}

} // namespace
} // namespace zelvo::shell
