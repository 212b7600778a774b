// The dialog plug-in through the headless backend's scripted dialogs.

#include "shell/plugins/dialog.h"

#include "support/shell/live_app.h"

#include <gtest/gtest.h>

namespace zelvo::shell {
namespace {

using core::Json;

TEST(DialogPlugin, AnswersWithWhatTheUserChose)
{
    auto config
        = test::config_granting({ "dialog.message", "dialog.ask", "dialog.confirm", "dialog.open", "dialog.save" });
    // dialog_answers are used in order by each message box shown, and picks in order by each open
    // or save picker.
    test::LiveApp live({ .config = std::move(config),
        .plugins = { std::make_shared<DialogPlugin>() },
        .dialog_answers = { true, false, true },
        .picks = { "/home/user/Documents", "/home/user/report.pdf" } });
    // One call at a time in the input order: each line's dialog takes the next scripted answer.
    live.write_input(R"({"id":1,"cmd":"dialog.ask","args":{"message":"Delete it?","kind":"warning"}}
{"id":2,"cmd":"dialog.confirm","args":{"message":"Sure?","title":"Check","okLabel":"Go","cancelLabel":"Stop"}}
{"id":3,"cmd":"dialog.message","args":{"message":"Done"}}
{"id":4,"cmd":"dialog.open","args":{"directory":true,"multiple":true}}
{"id":5,"cmd":"dialog.save","args":{"defaultPath":"report.pdf"}}
{"id":6,"cmd":"dialog.open","args":{}}
{"id":7,"cmd":"dialog.ask","args":{"message":"x","kind":"loud"}}
{"id":8,"cmd":"dialog.message","args":{"title":"no message"}}
{"id":9,"cmd":"dialog.open","args":{"multiple":"yes"}}
)");
    ASSERT_EQ(live.finish(), std::optional<int>(0));
    auto ok = [&](int id) { return live.reply(id).value_or(Json())["ok"]; };
    auto error = [&](int id) { return live.reply(id).value_or(Json()).value("error", std::string()); };

    // Call 1 takes the first answer (true), call 2 the second (false), and call 3 uses up the
    // third, though a message replies null.
    EXPECT_EQ(ok(1), true);
    EXPECT_EQ(ok(2), false);
    EXPECT_EQ(ok(3), Json());
    // Because the call asked for multiple picks, the one pick comes back inside a list.
    EXPECT_EQ(ok(4), Json::array({ "/home/user/Documents" })) << "several may be chosen: a list";
    EXPECT_EQ(ok(5), "/home/user/report.pdf");
    // With both picks used by calls 4 and 5, call 6's picker gets nothing and replies null.
    EXPECT_EQ(ok(6), Json()) << "nothing chosen";
    EXPECT_NE(error(7).find("\"kind\" must be"), std::string::npos) << error(7);
    EXPECT_NE(error(8).find("missing \"message\""), std::string::npos) << error(8);
    EXPECT_NE(error(9).find("\"multiple\" must be true or false"), std::string::npos) << error(9);

    auto dialogs = live.lines_with("dialog");
    // Only the three message boxes from calls 1 to 3 are recorded as "dialog" lines. The pickers
    // from calls 4 to 6 add none, and calls 7 to 9 fail argument checks before anything is shown.
    ASSERT_EQ(dialogs.size(), 3u) << "refused calls show no dialog";
    // With no title given, ask uses the app name as the title, and its buttons are Yes and No.
    EXPECT_EQ(dialogs[0]["dialog"],
        (Json { { "title", "Zelvo" }, { "message", "Delete it?" }, { "kind", "warning" },
            { "buttons", Json::array({ "Yes", "No" }) } }));
    // Confirm uses the okLabel and cancelLabel it was given, in that order.
    EXPECT_EQ(dialogs[1]["dialog"]["buttons"], Json::array({ "Go", "Stop" }));
    EXPECT_EQ(dialogs[1]["dialog"]["title"], "Check");
    // A plain message is recorded with an empty button list.
    EXPECT_EQ(dialogs[2]["dialog"]["buttons"], Json::array());
}

} // namespace
} // namespace zelvo::shell
