// PDF export through zelvo-headless's own start-up: the {"pdf_render": …} line and the "pdf_render_finished" control
// line stand for the hidden renderer (the test writes the PDF into the render's temporary file). The save dialog
// answers from ZELVO_HEADLESS_PICKS.

#include "core/json.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::Home;
using test::Program;
using test::ProgramEnv;

constexpr std::string_view kPdfFeedbackCall = "window.__zelvoDownloadFeedback?.(";
constexpr std::string_view kPolicy = R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; )"
                                     R"(img-src data:; style-src 'unsafe-inline'; font-src data:">)";

Json export_call(const std::string& html, const std::string& file_name, const char* webview = "zelvo-window")
{
    return Json { { "cmd", "export_pdf" }, { "webview", webview }, { "window", "zelvo-window" },
        { "args", { { "html", html }, { "fileName", file_name }, { "title", nullptr } } } };
}

Json next_render(Program& program)
{
    return program.next([](const Json& line) { return line.contains("pdf_render"); })["pdf_render"];
}

void finish_render(Program& program, const Json& render, bool success, const std::string& error = "")
{
    Json line { { "control", "pdf_render_finished" }, { "id", render["id"] }, { "success", success } };
    if (!error.empty())
        line["error"] = error;
    program.child.write_line(line.dump());
}

// The record the page is handed after a saved export.
Json next_feedback(Program& program)
{
    auto line = program.next([](const Json& line) {
        return line.value("webview", "") == "zelvo-window" && line.value("script", "").starts_with(kPdfFeedbackCall);
    });
    std::string script = line.value("script", "");
    return Json::parse(script.substr(kPdfFeedbackCall.size(), script.size() - kPdfFeedbackCall.size() - 2));
}

TEST(PdfExport, TheSuggestedNameIsSanitised)
{
    Home home;
    Program program(home);
    program.start_up();
    std::string e_200;
    for (int i = 0; i < 200; ++i)
        e_200 += "\u00e9"; // 2 bytes each
    const std::pair<std::string, std::string> cases[] = {
        { "  ../Report: Q1/Q2  ", "-Report- Q1-Q2.pdf" },
        { "", "Document.pdf" },
        { " . .. ", "Document.pdf" },
        { "Summary.PDF", "Summary.PDF" },
        { "notes.pdf ", "notes.pdf" },
        { "a*b?", "a*b?.pdf" },
        { "back\\slash\ttab\u0085next", "back-slash-tab-next.pdf" },
        { "\u00a0\u2003plan\u3000", "plan.pdf" },
        { ".pdf", "pdf.pdf" },
        { " ..bashrc", "bashrc.pdf" },
        // Read in display order, this would be "Invoice fdp.exe".
        { "Invoice \u202eexe.pdf", "Invoice -exe.pdf" },
        { "\u2066plan\u2069\ufeff", "-plan--.pdf" },
        // Read in display order, this would be "invoice 30-11-2024.pdf".
        { "invoice \u061c2024-11-30.pdf", "invoice -2024-11-30.pdf" },
        { "\u00adplan\u17b5\u206a\ufff9", "-plan---.pdf" },
        { "\u3164 \uffa0\u034f", "Document.pdf" },
        // Cut to 255 bytes before ".pdf", never inside a character.
        { std::string(300, 'x'), std::string(251, 'x') + ".pdf" },
        { std::string(260, 'y') + ".PDF", std::string(251, 'y') + ".PDF" },
        { e_200, e_200.substr(0, 250) + ".pdf" },
    };
    for (const auto& [given, suggested] : cases) {
        SCOPED_TRACE(given);
        // No pick is scripted: the user cancels, and nothing else happens.
        auto reply = program.call(export_call("<p>x</p>", given));
        EXPECT_EQ(reply["ok"], (Json { { "status", "cancelled" } }));
        auto dialog = program.next([](const Json& line) { return line.contains("file_dialog"); })["file_dialog"];
        EXPECT_EQ(dialog["default_path"], suggested);
        EXPECT_EQ(dialog["save"], true);
        EXPECT_EQ(dialog["filters"], Json::parse(R"([["PDF", ["pdf"]]])"));
    }
    EXPECT_EQ(program.call(export_call("<p>x</p>", "a", "settings-overlay")).value("error", ""),
        "PDF export requires the main webview");
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    for (const auto& line : program.other_lines) {
        EXPECT_FALSE(line.contains("pdf_render")) << line.dump();
        EXPECT_FALSE(line.value("script", "").starts_with(kPdfFeedbackCall)) << line.dump();
    }
}

// Two exports at once give two files, two cards and two records; a failed render leaves the user's file as it was;
// a location that is no local path is refused.
TEST(PdfExport, TwoAtOnceAndAFailedRenderThatKeepsTheUsersFile)
{
    Home home;
    test::TempDir out;
    test::write_test_file(out / "kept.pdf", "the user's own file");
    std::string picks = (out / "one.pdf").string() + "\n" + (out / "two.pdf").string() + "\n"
        + (out / "kept.pdf").string() + "\nsmb://server/share/x.pdf";
    Program program(home, false, {}, { { "ZELVO_HEADLESS_PICKS", picks } });
    program.start_up();

    int first = program.send(export_call("\n<!DOCTYPE html><p>one</p>", "one"));
    int second = program.send(export_call("<html><p>two</p></html>", "two"));
    std::map<std::string, Json> renders;
    for (int i = 0; i < 2; ++i) {
        auto render = next_render(program);
        renders[fs::path(render["output"].get<std::string>()).filename().string()] = render;
    }
    ASSERT_EQ(renders.size(), 2u);
    // Which export got which pick depends on which asked first: the document says which one it is.
    for (auto& [name, render] : renders) {
        fs::path document = render["document"].get<std::string>();
        EXPECT_TRUE(document.filename().string().starts_with("zelvo-pdf-export-")) << document;
        struct stat info { };
        ASSERT_EQ(::stat(document.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::string content = test::read_test_file(document);
        const std::string expected_one = "\xEF\xBB\xBF\n<!DOCTYPE html>" + std::string(kPolicy) + "<p>one</p>";
        const std::string expected_two = "\xEF\xBB\xBF" + std::string(kPolicy) + "<html><p>two</p></html>";
        EXPECT_TRUE(content == expected_one || content == expected_two) << content;
        fs::path temporary = render["temporary"].get<std::string>();
        EXPECT_EQ(temporary.parent_path().parent_path(), out.path());
        test::write_test_file(temporary, "%PDF-1.7 " + content.substr(content.size() - 8));
    }
    // The later one finishes first.
    finish_render(program, renders["two.pdf"], true);
    finish_render(program, renders["one.pdf"], true);
    EXPECT_EQ(program.reply_to(first)["ok"], (Json { { "status", "saved" } }));
    EXPECT_EQ(program.reply_to(second)["ok"], (Json { { "status", "saved" } }));
    auto fed_a = next_feedback(program);
    auto fed_b = next_feedback(program);
    EXPECT_NE(fed_a["id"], fed_b["id"]);
    for (const auto& fed : { fed_a, fed_b }) {
        EXPECT_EQ(fed["success"], true);
        EXPECT_EQ(
            program.call(Json { { "cmd", "reveal_download" }, { "args", { { "id", fed["id"] } } } })["ok"], nullptr);
    }
    std::set<std::string> names { fed_a["name"], fed_b["name"] };
    EXPECT_EQ(names, (std::set<std::string> { "one.pdf", "two.pdf" }));
    for (auto& [name, render] : renders) {
        EXPECT_TRUE(test::read_test_file(out / name).starts_with("%PDF-1.7")) << name;
        EXPECT_FALSE(fs::exists(render["temporary"].get<std::string>()));
        EXPECT_FALSE(fs::exists(render["document"].get<std::string>())) << "the document file is removed";
    }

    // The render fails: the answer is "failed", and the file that was there stays as it was.
    int third = program.send(export_call("<p>three</p>", "kept"));
    auto render = next_render(program);
    EXPECT_EQ(render["output"], (out / "kept.pdf").string());
    finish_render(program, render, false, "the printer caught fire");
    EXPECT_EQ(program.reply_to(third)["ok"], (Json { { "status", "failed" } }));
    EXPECT_EQ(test::read_test_file(out / "kept.pdf"), "the user's own file");
    EXPECT_FALSE(fs::exists(render["temporary"].get<std::string>()));

    EXPECT_EQ(program.call(export_call("<p>four</p>", "x")).value("error", ""), "Unsupported save location");

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    EXPECT_NE(program.child.stderr_text().find("PDF export failed: the printer caught fire"), std::string::npos);
}

// A render that finishes after the deadline: the answer was already "failed", and the late file never replaces the
// user's.
TEST(PdfExport, ARenderFinishingAfterTheDeadlineNeverTouchesTheTarget)
{
    Home home;
    test::TempDir out;
    test::write_test_file(out / "late.pdf", "the user's own file");
    Program program(home, false, {},
        { { "ZELVO_HEADLESS_PICKS", (out / "late.pdf").string() }, { "ZELVO_HEADLESS_PDF_DEADLINE_MS", "300" } });
    program.start_up();
    int id = program.send(export_call("<p>late</p>", "late"));
    auto render = next_render(program);
    EXPECT_EQ(program.reply_to(id)["ok"], (Json { { "status", "failed" } }));
    test::write_test_file(render["temporary"].get<std::string>(), "%PDF-1.7 late");
    finish_render(program, render, true);
    // A call after the control line is answered once the line was handled.
    EXPECT_EQ(program.call(Json { { "cmd", "get_web_theme" } }).contains("ok"), true);
    EXPECT_EQ(test::read_test_file(out / "late.pdf"), "the user's own file");
    EXPECT_FALSE(fs::exists(render["temporary"].get<std::string>()));
    EXPECT_FALSE(fs::exists(render["document"].get<std::string>()));
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    EXPECT_NE(program.child.stderr_text().find("PDF export failed: PDF rendering timed out"), std::string::npos);
    for (const auto& line : program.other_lines)
        EXPECT_FALSE(line.value("script", "").starts_with(kPdfFeedbackCall)) << line.dump();
}

mode_t mode_of(const fs::path& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Whether `path` is a render's temporary file: in a private folder ".zelvo-pdf-export." + 12 letters or digits (mode
// 0700) in `folder`.
void expect_private_temporary(const fs::path& path, const fs::path& folder)
{
    auto private_folder = path.parent_path();
    EXPECT_EQ(private_folder.parent_path(), folder) << path;
    auto name = private_folder.filename().string();
    EXPECT_TRUE(name.starts_with(".zelvo-pdf-export.") && name.size() == 30) << name;
    EXPECT_EQ(mode_of(private_folder), 0700u) << private_folder;
}

// The file put in place takes the mode of the file it replaces (a new one: 0666 less the umask), a link keeps being
// a link and its file is replaced, and the longest name a folder takes is exported too.
TEST(PdfExport, ReplacesTheFileALinkLeadsToWithItsModeAndTakesTheLongestName)
{
    Home home;
    test::TempDir out;
    fs::create_directories(out / "archive");
    test::write_test_file(out / "shared.pdf", "old");
    fs::permissions(out / "shared.pdf", fs::perms(0604));
    test::write_test_file(out / "archive" / "real.pdf", "old");
    fs::permissions(out / "archive" / "real.pdf", fs::perms(0640));
    fs::create_symlink("archive/real.pdf", out / "linked.pdf");
    fs::create_symlink(out / "archive" / "made.pdf", out / "dangling.pdf");
    const std::string longest = std::string(251, 'x') + ".pdf";

    struct Case {
        const char* name;
        fs::path pick;
        fs::path written; // where the PDF lands
        mode_t mode;
    };
    const std::vector<Case> cases = {
        { "over a file of mode 0604", out / "shared.pdf", out / "shared.pdf", 0604 },
        { "a new file: 0666 less the umask 027", out / "new.pdf", out / "new.pdf", 0640 },
        { "a 255-byte name", out / longest, out / longest, 0640 },
        { "through a relative link", out / "linked.pdf", out / "archive" / "real.pdf", 0640 },
        { "through a link to a missing file", out / "dangling.pdf", out / "archive" / "made.pdf", 0640 },
    };
    std::string picks;
    for (const auto& c : cases)
        picks += c.pick.string() + "\n";
    mode_t umask_before = ::umask(027);
    Program program(home, false, {}, { { "ZELVO_HEADLESS_PICKS", picks } });
    ::umask(umask_before);
    program.start_up();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int id = program.send(export_call("<p>x</p>", "x"));
        auto render = next_render(program);
        EXPECT_EQ(render["output"], c.pick.string());
        fs::path temporary = render["temporary"].get<std::string>();
        expect_private_temporary(temporary, c.written.parent_path());
        test::write_test_file(temporary, "%PDF-1.7 " + std::string(c.name));
        finish_render(program, render, true);
        ASSERT_EQ(program.reply_to(id)["ok"], (Json { { "status", "saved" } }));
        EXPECT_EQ(test::read_test_file(c.written), "%PDF-1.7 " + std::string(c.name));
        EXPECT_EQ(mode_of(c.written), c.mode);
        EXPECT_FALSE(fs::exists(temporary.parent_path()));
    }
    EXPECT_TRUE(fs::is_symlink(out / "linked.pdf"));
    EXPECT_TRUE(fs::is_symlink(out / "dangling.pdf"));
    EXPECT_EQ(test::entries(out.path()),
        (std::vector<std::string> { "archive", "dangling.pdf", "linked.pdf", "new.pdf", "shared.pdf", longest }));
    EXPECT_EQ(test::entries(out / "archive"), (std::vector<std::string> { "made.pdf", "real.pdf" }));
    EXPECT_EQ(
        test::entries(home.dir / "data" / "com.korvan.zelvo" / "pdf-exports-in-progress"), std::vector<std::string> {});
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// A run killed while its export printed leaves the temporary file beside the output; the next start removes it (off
// the main thread, so the test waits for it), and an export of the new run is not disturbed.
TEST(PdfExport, AKilledExportsTemporaryFileIsRemovedAtTheNextStart)
{
    Home home;
    test::TempDir out;
    test::write_test_file(out / "report.pdf", "the user's own file");
    const fs::path records = home.dir / "data" / "com.korvan.zelvo" / "pdf-exports-in-progress";
    ProgramEnv env { { "ZELVO_HEADLESS_PICKS", (out / "report.pdf").string() + "\n" + (out / "next.pdf").string() } };

    fs::path abandoned;
    {
        Program program(home, false, {}, env);
        program.start_up();
        program.send(export_call("<p>one</p>", "report"));
        abandoned = next_render(program)["temporary"].get<std::string>();
        test::write_test_file(abandoned, "%PDF-1.7 half");
        ASSERT_EQ(::kill(program.child.pid(), SIGKILL), 0);
        EXPECT_EQ(program.child.wait(), 128 + SIGKILL);
    }
    ASSERT_TRUE(fs::exists(abandoned));
    EXPECT_EQ(test::entries(records).size(), 1u);

    Program program(home, false, {}, { { "ZELVO_HEADLESS_PICKS", (out / "next.pdf").string() } });
    program.start_up();
    int id = program.send(export_call("<p>two</p>", "next"));
    auto render = next_render(program);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(abandoned.parent_path()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(abandoned.parent_path()));
    EXPECT_EQ(test::read_test_file(out / "report.pdf"), "the user's own file");

    fs::path temporary = render["temporary"].get<std::string>();
    ASSERT_TRUE(fs::exists(temporary)) << "the running export's file is kept";
    test::write_test_file(temporary, "%PDF-1.7 two");
    finish_render(program, render, true);
    EXPECT_EQ(program.reply_to(id)["ok"], (Json { { "status", "saved" } }));
    EXPECT_EQ(test::read_test_file(out / "next.pdf"), "%PDF-1.7 two");
    EXPECT_EQ(test::entries(out.path()), (std::vector<std::string> { "next.pdf", "report.pdf" }));
    EXPECT_EQ(test::entries(records), std::vector<std::string> {});
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// A destination that is no regular file, a link leading to one, or one that takes the file's place while the page
// renders: the export fails, says why in the log, and leaves the pipe, socket or device node as it was (a rename
// would have put a file in its place, and the answer would have been "saved").
TEST(PdfExport, ANamedPipeSocketOrDeviceNodeIsNeverReplaced)
{
    Home home;
    test::TempDir out;
    ASSERT_EQ(::mkfifo((out / "pipe.pdf").c_str(), 0600), 0);
    fs::create_symlink("pipe.pdf", out / "to-pipe.pdf");
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address { .sun_family = AF_UNIX, .sun_path = {} };
    const std::string socket_path = (out / "socket.pdf").string();
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(listener);
    std::vector<fs::path> picks { out / "pipe.pdf", out / "to-pipe.pdf", out / "socket.pdf" };
    // Only root makes a device node; this one is a copy of /dev/null's, in the test's own folder.
    const bool device = ::geteuid() == 0 && ::mknod((out / "device.pdf").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (device)
        picks.push_back(out / "device.pdf");
    picks.push_back(out / "later-pipe.pdf");
    std::string picked;
    for (const auto& pick : picks)
        picked += pick.string() + "\n";
    Program program(home, false, {}, { { "ZELVO_HEADLESS_PICKS", picked } });
    program.start_up();

    const auto type_of = [](const fs::path& path) { return fs::symlink_status(path).type(); };
    for (std::size_t i = 0; i + 1 < picks.size(); ++i) {
        SCOPED_TRACE(picks[i].string());
        const auto before = type_of(picks[i]);
        EXPECT_EQ(program.call(export_call("<p>x</p>", "x"))["ok"], (Json { { "status", "failed" } }));
        EXPECT_EQ(type_of(picks[i]), before);
    }
    EXPECT_EQ(type_of(out / "pipe.pdf"), fs::file_type::fifo);

    // The file is fine when the render starts, and a pipe by the time it ends.
    int id = program.send(export_call("<p>x</p>", "x"));
    auto render = next_render(program);
    test::write_test_file(render["temporary"].get<std::string>(), "%PDF-1.7 late");
    ASSERT_EQ(::mkfifo((out / "later-pipe.pdf").c_str(), 0600), 0);
    finish_render(program, render, true);
    EXPECT_EQ(program.reply_to(id)["ok"], (Json { { "status", "failed" } }));
    EXPECT_EQ(type_of(out / "later-pipe.pdf"), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(fs::path(render["temporary"].get<std::string>()).parent_path()));

    std::vector<std::string> left { "later-pipe.pdf", "pipe.pdf", "socket.pdf", "to-pipe.pdf" };
    if (device)
        left.insert(left.begin(), "device.pdf");
    EXPECT_EQ(test::entries(out.path()), left);
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    const std::string log = program.child.stderr_text();
    EXPECT_NE(log.find("PDF export failed: cannot write " + (out / "pipe.pdf").string() + ": not a regular file"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("PDF export failed: cannot write " + (out / "later-pipe.pdf").string() + ": not a regular file"),
        std::string::npos)
        << log;
    for (const auto& line : program.other_lines)
        EXPECT_FALSE(line.value("script", "").starts_with(kPdfFeedbackCall)) << line.dump();
}

} // namespace
} // namespace zelvo
