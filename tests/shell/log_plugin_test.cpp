// The log plug-in: set-up of the process-wide log and the page command "log.write", against a real log folder.

#include "shell/plugins/log_plugin.h"

#include "core/log.h"
#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace zelvo::shell {
namespace {

using core::Json;

// Records at info and above reach the file, and debug and trace are dropped. The three bad calls
// get errors. The three records written (ids 3, 4 and 8) make exactly three lines, because neither
// the message's newline nor the target's adds one.
TEST(LogPlugin, PageRecordsGoToTheFileAtInfoAndAbove)
{
    test::TempDir logs;
    log::Settings settings;
    settings.directory = logs.path() / "logs";
    settings.console = log::Console::None;
    test::LiveApp live(
        { .config = test::config_granting({ "log.write" }), .plugins = { std::make_shared<LogPlugin>(settings) } });
    live.write_input(R"({"id":1,"cmd":"log.write","args":{"level":"debug","message":"a debug record"}}
{"id":2,"cmd":"log.write","args":{"level":"trace","message":"a trace record"}}
{"id":3,"cmd":"log.write","args":{"level":"info","message":"an info record"}}
{"id":4,"cmd":"log.write","args":{"level":"error","message":"line one\nline two","target":"settings"}}
{"id":5,"cmd":"log.write","args":{"level":"loud","message":"x"}}
{"id":6,"cmd":"log.write","args":{"level":"info"}}
{"id":7,"cmd":"log.write","args":{"level":"warn","message":42}}
{"id":8,"cmd":"log.write","args":{"level":"warn","message":"spoof","target":"x][ERROR] y\n"}}
)");
    // finish() gives the exit code of the app run on the input above.
    ASSERT_EQ(live.finish(), std::optional<int>(0));
    // The log is process-wide, so it is flushed before the file is read and shut down once the
    // text is in hand.
    log::flush();
    auto text = test::read_test_file(settings.directory / "Zelvo.log");
    log::shutdown();

    for (int id : { 1, 2, 3, 4, 8 })
        EXPECT_EQ(live.reply(id).value_or(Json())["ok"], Json()) << "call " << id;
    // Gives an empty string when there is no reply or the reply has no "error".
    auto error = [&](int id) { return live.reply(id).value_or(Json()).value("error", std::string()); };
    EXPECT_NE(error(5).find("unknown log level \"loud\""), std::string::npos) << error(5);
    EXPECT_NE(error(6).find("missing \"message\""), std::string::npos) << error(6);
    EXPECT_NE(error(7).find("\"message\" must be a string"), std::string::npos) << error(7);

    EXPECT_EQ(text.find("a debug record"), std::string::npos) << text;
    EXPECT_EQ(text.find("a trace record"), std::string::npos) << text;
    EXPECT_NE(text.find("[webview][INFO] an info record\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[webview:settings][ERROR] line one"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nline two"), std::string::npos) << "a page cannot start a line of its own:\n" << text;
    // One newline for each of the records with ids 3, 4 and 8.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

TEST(LogPlugin, AnUnusableLogFolderDoesNotStopTheStart)
{
    test::TempDir base;
    // A plain file stands where a parent folder of the log folder should be, so the log folder
    // cannot be created.
    test::write_test_file(base / "file", "a file where the folder would go");
    log::Settings settings;
    settings.directory = base / "file" / "logs";
    settings.console = log::Console::None;
    Builder builder;
    builder.plugin(std::make_shared<LogPlugin>(settings));
    // Only the build's output to stderr is captured, and that is where the log's failure is
    // reported.
    testing::internal::CaptureStderr();
    auto built = builder.build(test::config_granting({}), headless::make_backend(headless::Options {}));
    auto stderr_text = testing::internal::GetCapturedStderr();
    log::shutdown();
    EXPECT_TRUE(built.has_value());
    // The build still succeeds; the failure only shows up as a message on stderr.
    EXPECT_NE(stderr_text.find("the log file could not be opened"), std::string::npos) << stderr_text;
}

} // namespace
} // namespace zelvo::shell
