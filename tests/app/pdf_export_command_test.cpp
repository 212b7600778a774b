// export_pdf through the dispatcher as the page calls it, on a headless application whose loop runs: the size
// limit is checked before the save dialog opens (a document this large cannot travel in one headless input line).

#include "app/dispatch.h"
#include "support/shell/live_app.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::app {
namespace {

using core::Json;

constexpr std::size_t kLimit = 64 * 1024 * 1024;

std::size_t dialogs_shown(const test::LiveApp& live)
{
    std::size_t shown = 0;
    for (const auto& line : live.lines())
        shown += line.contains("file_dialog") ? 1 : 0;
    return shown;
}

TEST(PdfExportCommand, TheSizeLimitIsCheckedBeforeTheDialog)
{
    test::LiveApp live { test::LiveAppOptions { .invoke_handler = handle_invoke,
        .webviews
        = { test::LiveWebview { "zelvo-window" }, test::LiveWebview { "settings-overlay", "zelvo-window" } } } };

    struct Case {
        std::size_t bytes;
        const char* caller;
        bool ok;
        const char* reply;
        std::size_t dialogs_after;
    };
    const Case cases[] = {
        { kLimit + 1, "zelvo-window", false, "The document is too large to export", 0 },
        { 10, "settings-overlay", false, "PDF export requires the main webview", 0 },
        // Exactly the limit passes: the dialog opens, and the user (no scripted pick) chooses nothing.
        { kLimit, "zelvo-window", true, R"({"status":"cancelled"})", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes from " + c.caller);
        Json args { { "html", std::string(c.bytes, 'a') }, { "fileName", "report" }, { "title", nullptr } };
        auto outcome = live.call_json("export_pdf", std::move(args), test::local_caller(c.caller, "zelvo-window"));
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.reply.ok, c.ok);
        EXPECT_EQ(outcome.reply.payload, c.reply);
        EXPECT_EQ(dialogs_shown(live), c.dialogs_after);
    }
}

} // namespace
} // namespace zelvo::app
