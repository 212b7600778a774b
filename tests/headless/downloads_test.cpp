// Downloads of the main web view through zelvo-headless's own start-up: the page's downloads (the "download" and
// "download_finished" control lines stand for WebKit's) go to the user's XDG download folder under names that never
// overwrite, each finished one is recorded and fed back to the page, and "reveal_download" shows a recorded file
// (the {"reveal": …} line stands for the file manager) with its errors in order.

#include "core/json.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::Home;
using test::Program;

constexpr const char* kUrl = "https://zelvo.korvan.com/files/report";
constexpr std::string_view kFeedbackCall = "window.__zelvoDownloadFeedback?.(";

// A home whose user-dirs.dirs names "$HOME/<below_home>" as the download folder.
fs::path use_download_folder(const Home& home, const std::string& below_home = "Incoming")
{
    fs::create_directories(home.dir.path() / "config");
    test::write_test_file(home.dir.path() / "config" / "user-dirs.dirs",
        "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/" + below_home + "\"\n");
    return home.dir.path() / below_home;
}

// Starts a download of the page; its {"download": …} line.
Json start(Program& program, const std::string& url, const std::string& suggested)
{
    program.child.write_line(
        Json { { "control", "download" }, { "url", url }, { "suggested_file_name", suggested } }.dump());
    return program.next([](const Json& line) { return line.contains("download"); })["download"];
}

// Ends the download `id`; the record the page is handed.
Json finish(Program& program, const std::string& id, bool success)
{
    program.child.write_line(Json { { "control", "download_finished" }, { "id", id }, { "success", success } }.dump());
    auto line = program.next([](const Json& line) {
        return line.value("webview", "") == "zelvo-window" && line.value("script", "").starts_with(kFeedbackCall);
    });
    std::string script = line.value("script", "");
    EXPECT_TRUE(script.ends_with(");")) << script;
    return Json::parse(script.substr(kFeedbackCall.size(), script.size() - kFeedbackCall.size() - 2));
}

Json reveal(Program& program, const std::string& id, const char* webview = "zelvo-window")
{
    return program.call(Json { { "cmd", "reveal_download" }, { "webview", webview }, { "window", "zelvo-window" },
        { "args", { { "id", id } } } });
}

TEST(Downloads, SavedUnderFreeNamesRecordedFedBackAndRevealed)
{
    Home home;
    const fs::path folder = use_download_folder(home);
    fs::create_directories(folder);
    test::write_test_file(folder / "report.pdf", "the user's own file");
    Program program(home);
    program.start_up();

    // The same URL twice at once, a name climbing out of the folder, and names that are no names.
    auto first = start(program, kUrl, "../report.pdf");
    auto second = start(program, kUrl, "report.pdf");
    EXPECT_EQ(first["destination"], (folder / "report (1).pdf").string());
    EXPECT_EQ(second["destination"], (folder / "report (2).pdf").string());
    EXPECT_EQ(start(program, kUrl, "")["destination"], (folder / "download").string());
    EXPECT_EQ(start(program, kUrl, "a/..")["destination"], (folder / "download (1)").string());
    EXPECT_EQ(test::read_test_file(folder / "report.pdf"), "the user's own file");

    // The second finishes first and is recorded under its own destination; the first fails and leaves nothing.
    test::write_test_file(second["destination"].get<std::string>(), "%PDF-1.7");
    auto fed = finish(program, second["id"], true);
    EXPECT_EQ(fed["name"], "report (2).pdf");
    EXPECT_EQ(fed["success"], true);
    EXPECT_EQ(fed["mac"], false);
    ASSERT_TRUE(fed["id"].is_string());
    EXPECT_EQ(fed["id"].get<std::string>().size(), 36u);
    auto failed = finish(program, first["id"], false);
    EXPECT_EQ(failed, (Json { { "id", nullptr }, { "name", nullptr }, { "success", false }, { "mac", false } }));
    EXPECT_FALSE(fs::exists(folder / "report (1).pdf"));

    EXPECT_EQ(reveal(program, fed["id"])["ok"], nullptr);
    auto shown = program.next([](const Json& line) { return line.contains("reveal"); });
    EXPECT_EQ(shown["reveal"], second["destination"]);

    // The errors in the order they are checked.
    const std::string id = fed["id"];
    EXPECT_EQ(reveal(program, id, "settings-overlay").value("error", ""), "Downloads require the main webview");
    EXPECT_EQ(reveal(program, "not-an-id").value("error", ""), "Download is no longer available");
    fs::rename(folder / "report (2).pdf", folder / "moved.pdf");
    EXPECT_EQ(reveal(program, id).value("error", ""), "The downloaded file has moved or was removed");
    fs::create_directory(folder / "report (2).pdf");
    EXPECT_EQ(reveal(program, id).value("error", ""), "The downloaded file has moved or was removed")
        << "a folder is not the file";

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// Only the 100 most recent downloads stay revealable.
TEST(Downloads, TheHundredAndFirstPushesOutTheFirst)
{
    Home home;
    const fs::path folder = use_download_folder(home);
    Program program(home);
    program.start_up();
    std::vector<std::string> ids;
    for (int i = 0; i < 101; ++i) {
        auto started = start(program, kUrl + std::to_string(i), "file.txt");
        test::write_test_file(started["destination"].get<std::string>(), "x");
        ids.push_back(finish(program, started["id"], true)["id"]);
    }
    EXPECT_EQ(reveal(program, ids.front()).value("error", ""), "Download is no longer available");
    EXPECT_EQ(reveal(program, ids[1])["ok"], nullptr);
    EXPECT_EQ(reveal(program, ids.back())["ok"], nullptr);
    EXPECT_TRUE(fs::exists(folder / "file (100).txt"));
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// Names the folder could not take are made into names it takes: control characters become '-', and a name over 255
// bytes is cut on a character boundary before its extension, its numbered copies too.
TEST(Downloads, LongNamesAreCutAndControlCharactersReplaced)
{
    Home home;
    const fs::path folder = use_download_folder(home);
    Program program(home);
    program.start_up();
    std::string e_200;
    for (int i = 0; i < 200; ++i)
        e_200 += "\u00e9"; // 2 bytes each

    struct Case {
        const char* name;
        std::string suggested;
        std::string saved;
    };
    const std::vector<Case> cases = {
        { "256 ASCII letters", std::string(256, 'x'), std::string(255, 'x') },
        { "200 two-byte letters", e_200, e_200.substr(0, 254) },
        { "the extension kept", std::string(300, 'r') + ".tar.gz", std::string(252, 'r') + ".gz" },
        { "its numbered copy", std::string(300, 'r') + ".tar.gz", std::string(248, 'r') + " (1).gz" },
        { "a long sentence with a dot", "a." + std::string(300, 's'), "a." + std::string(253, 's') },
        { "control characters", "line\nbreak\ttab\x01\x7f\u0085end.txt", "line-break-tab---end.txt" },
        { "a NUL", std::string("a\0b", 3), "a-b" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start(program, kUrl, c.suggested);
        EXPECT_EQ(started["destination"], (folder / c.saved).string());
        EXPECT_TRUE(fs::is_regular_file(folder / c.saved));
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// Where ~/Downloads is missing, xdg-user-dirs-update names the home folder itself: a download's name never makes a
// hidden file there (the next login would run ".bash_profile"), and never reads as another name.
TEST(Downloads, NamesInTheHomeFolderAreNeverHiddenFilesNorReadBackwards)
{
    Home home;
    const fs::path folder = use_download_folder(home, "");
    Program program(home);
    program.start_up();
    struct Case {
        const char* name;
        std::string suggested;
        std::string saved;
    };
    const std::vector<Case> cases = {
        { "a login script", ".bash_profile", "bash_profile" },
        { "one of the session", "pages/.xsessionrc", "xsessionrc" },
        { "blanks before the dot", "  .bash_login", "bash_login" },
        { "two dots", "..bashrc", "bashrc" },
        { "dots and blanks alone", " . .. ", "download" },
        { "a right-to-left override", "report\u202egnp.exe", "report-gnp.exe" },
        { "an isolate, a mark and a zero width space", "\u2067a\u200fb\u200b.txt", "-a-b-.txt" },
        { "a joined emoji stays whole", "\U0001F469\u200d\U0001F4BB notes.txt",
            "\U0001F469\u200d\U0001F4BB notes.txt" },
        // Shown, the mark would turn the date round: "invoice 30-11-2024.pdf".
        { "an Arabic letter mark", "invoice \u061c2024-11-30.pdf", "invoice -2024-11-30.pdf" },
        { "fillers and a soft hyphen", "a\u3164b\u115f\u00adc.txt", "a-b--c.txt" },
        // Nothing of its own to show: the default name, after the one above.
        { "nothing visible", "pages/\u3164\u00ad \u2064.\U0001d173", "download (1)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start(program, kUrl, c.suggested);
        EXPECT_EQ(started["destination"], (folder / c.saved).string());
        EXPECT_TRUE(fs::is_regular_file(folder / c.saved));
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        }
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

} // namespace
} // namespace zelvo
