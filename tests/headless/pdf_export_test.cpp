// PDF export through zelvo-headless's own start-up: the {"pdf_render": …} line and the "pdf_render_finished" control
// line stand for the hidden renderer (the test writes the PDF into the render's temporary file). The save dialog
// answers from ZELVO_HEADLESS_PICKS.

#include "core/json.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <sys/stat.h>

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::Home;
using test::Program;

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
        EXPECT_EQ(temporary.parent_path(), out.path());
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

} // namespace
} // namespace zelvo
