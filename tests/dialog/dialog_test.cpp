/*
 * Tests branded dialogs and the loading dialog on a LiveApp, which records what the shell shows as
 * JSON lines and answers dialogs from a scripted list. The tests check the recorded lines, that
 * each answer callback runs exactly once, and whether the main window owns the dialog. The
 * loading-dialog tests cover the order of show and close: awaited close, a handle dropped before
 * the dialog could show, and a handle dropped after it showed.
 */
#include "core/runtime.h"
#include "dialog/dialog.h"
#include "shell/backend.h"
#include "support/shell/live_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zelvo::dialog {
namespace {

using core::Json;

// The answer of one branded dialog, and how many times it came.
struct Answers {
    // Only the first answer fulfils the promise. The count guards against setting it twice and
    // lets the tests check that no second call came.
    std::promise<bool> first;
    std::atomic<int> count { 0 };
    std::function<void(bool)> callback()
    {
        return [this](bool chosen) {
            if (count.fetch_add(1) == 0)
                first.set_value(chosen);
        };
    }
};

TEST(BrandedDialog, AsksWithTheTitleAsHeadingAndAnswersOnce)
{
    // Scripted answers go to the shown dialogs in turn, so the first branded dialog receives true.
    test::LiveApp live({ .webviews = { { "zelvo-window" } }, .dialog_answers = { true, false } });
    Answers open;
    show_branded_dialog(live.app(), "Open link in your browser?", "This link goes to …",
        BrandedButtons { "Open", "Cancel" }, open.callback());
    EXPECT_TRUE(open.first.get_future().get());
    Answers message;
    show_branded_message(live.app(), "About Zelvo", "Version 0.5.11");
    show_branded_dialog(live.app(), "Second", "text", std::nullopt, message.callback());
    EXPECT_FALSE(message.first.get_future().get());

    auto dialogs = live.lines_with("dialog");
    ASSERT_EQ(dialogs.size(), 3u);
    // The title and message pass through as given. Buttons keep their order, and the dialog is
    // marked branded and owned by the visible main window.
    EXPECT_EQ(dialogs[0]["dialog"],
        (Json { { "title", "Open link in your browser?" }, { "message", "This link goes to …" },
            { "buttons", { "Open", "Cancel" } }, { "branded", true }, { "owned", true } }));
    // show_branded_message gives no buttons, so its line carries an empty list.
    EXPECT_EQ(dialogs[1]["dialog"]["buttons"], Json::array());
    EXPECT_EQ(open.count.load(), 1);
    EXPECT_EQ(message.count.load(), 1);
}

TEST(BrandedDialog, IsOwnedOnlyByAVisibleMainWindow)
{
    test::LiveApp live({ .webviews = { { "zelvo-window" } } });
    // Hiding the main window first means the next dialog has no visible owner. It is then recorded
    // as unowned, and its answer comes back false.
    ASSERT_TRUE(live.on_main([&] { return live.app().window("zelvo-window")->hide(); }).has_value());
    Answers answer;
    show_branded_dialog(live.app(), "T", "M", std::nullopt, answer.callback());
    EXPECT_FALSE(answer.first.get_future().get());
    EXPECT_EQ(live.lines_with("dialog").at(0)["dialog"]["owned"], false);
}

// The loading dialog is shown at once and close() resumes after the window went; closing before it could show
// still acknowledges.
TEST(LoadingDialog, CloseWaitsForTheWindowToGo)
{
    test::LiveApp live({ .webviews = { { "zelvo-window" } } });
    // block_on runs the coroutine to its end, so close has fully resumed before the recorded lines
    // are read below.
    auto shown = core::block_on([](const test::LiveApp& live) -> core::Task<Result<void>> {
        auto dialog = LoadingDialog::show(live.app(), "Checking for updates", "Looking for a newer Zelvo…");
        // Waiting for the shown line means close is tested on a dialog that really appeared.
        live.wait_for_line([](const Json& line) { return line.contains("loading_dialog"); });
        co_await std::move(dialog).close();
        co_return Result<void> {};
    }(live));
    ASSERT_TRUE(shown.has_value());
    auto lines = live.lines();
    std::vector<Json> dialog_lines;
    for (const auto& line : lines)
        if (line.contains("loading_dialog") || line.contains("loading_dialog_closed"))
            dialog_lines.push_back(line);
    // There is exactly one shown line and one closed line, in that order, and the closed line
    // names the dialog by its title.
    EXPECT_EQ(dialog_lines,
        (std::vector<Json> { { { "loading_dialog",
                                 { { "title", "Checking for updates" }, { "message", "Looking for a newer Zelvo…" },
                                     { "owned", true } } } },
            { { "loading_dialog_closed", "Checking for updates" } } }));
    // finish gives exit code 0 only when nothing is left open.
    EXPECT_EQ(live.finish(), std::optional<int>(0));
}

TEST(LoadingDialog, ClosedBeforeItCouldShowItNeverShows)
{
    test::LiveApp live({ .webviews = { { "zelvo-window" } } });
    // On the main thread, the dialog is only queued to show when the handle goes.
    live.on_main([&] { auto dialog = LoadingDialog::show(live.app(), "Installing", "Please keep Zelvo open."); });
    EXPECT_EQ(live.finish(), std::optional<int>(0));
    // No shown line was ever recorded, because the handle went before the dialog could show.
    EXPECT_TRUE(live.lines_with("loading_dialog").empty());
}

TEST(LoadingDialog, DroppingTheHandleClosesItWithoutWaiting)
{
    test::LiveApp live({ .webviews = { { "zelvo-window" } } });
    {
        // Leaving this scope destroys the handle without awaiting close. The closed line may come
        // later, so the test waits for it.
        auto dialog = LoadingDialog::show(live.app(), "Installing", "Please keep Zelvo open.");
        live.wait_for_line([](const Json& line) { return line.contains("loading_dialog"); });
    }
    EXPECT_TRUE(live.wait_for_line([](const Json& line) { return line.contains("loading_dialog_closed"); }));
    // The end of the input waits for nothing left open.
    EXPECT_EQ(live.finish(), std::optional<int>(0));
}

} // namespace
} // namespace zelvo::dialog
