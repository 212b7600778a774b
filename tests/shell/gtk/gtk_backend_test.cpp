// Whole-program tests of the GTK backend: each test starts the harness (harness.cpp) on the X display in DISPLAY
// (ctest gives each case an Xvfb display of its own), reads its JSON lines and drives it. The page's own findings
// arrive as one "report" line.

#include "core/json.h"
#include "shell/gtk/echo_arguments.h"
#include "shell/permissions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using zelvo::core::Json;
using zelvo::test::read_test_file;
using zelvo::test::TempDir;
using namespace std::chrono_literals;

struct ProgramOutput {
    int exit_code { -1 };
    std::string out;
};

// Runs a program by argument list and collects its standard output.
ProgramOutput run_program(const std::vector<std::string>& argv)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    ProgramOutput output;
    if (error != 0) {
        close(pipe_fds[0]);
        return output;
    }
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        output.out.append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// The harness program, its input and its JSON lines.
class HarnessProcess {
public:
    HarnessProcess()
    {
        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        char* args[] = { const_cast<char*>(ZELVO_GTK_HARNESS), nullptr };
        if (posix_spawn(&m_pid, ZELVO_GTK_HARNESS, &actions, nullptr, args, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        m_in = to_child[1];
        m_out = from_child[0];
    }

    ~HarnessProcess()
    {
        if (m_pid > 0) {
            send(Json { { "do", "quit" } });
            close(m_in);
            // The harness ends on "quit"; one that hangs is ended by force after a bounded wait.
            bool ended = false;
            for (int i = 0; i < 100 && !ended; ++i) {
                ended = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
                if (!ended)
                    poll(nullptr, 0, 100);
            }
            if (!ended) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_out >= 0)
            close(m_out);
    }

    bool started() const { return m_pid > 0; }

    void send(const Json& command)
    {
        auto text = command.dump() + "\n";
        (void)!write(m_in, text.data(), text.size());
    }

    // The first line, already read or still to come, that `match` accepts; nullopt when none came in `limit`.
    // Every complete line of a read is kept before any is matched: one read can carry several lines, and a
    // line left unparsed behind a match would never be seen by a later wait.
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, std::chrono::seconds limit = 60s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (size_t checked = 0;;) {
            for (; checked < m_lines.size(); ++checked)
                if (match(m_lines[checked]))
                    return m_lines[checked];
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd ready { m_out, POLLIN, 0 };
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[65536];
            ssize_t got = read(m_out, buffer, sizeof buffer);
            if (got <= 0)
                return std::nullopt; // the harness ended
            m_buffer.append(buffer, static_cast<size_t>(got));
            size_t newline;
            while ((newline = m_buffer.find('\n')) != std::string::npos) {
                auto line = Json::parse(m_buffer.substr(0, newline), nullptr, false);
                m_buffer.erase(0, newline + 1);
                if (!line.is_discarded())
                    m_lines.push_back(std::move(line));
            }
        }
    }

    // Drops a line that was read, so that a later wait_for sees only newer ones of its kind.
    void forget_line(const Json& line) { std::erase(m_lines, line); }

    std::optional<Json> wait_for_key(const std::string& key)
    {
        return wait_for([&](const Json& line) { return line.contains(key); });
    }

    // The page's report (see app.js in the harness).
    Json report()
    {
        auto line = wait_for_key("report");
        return line ? (*line)["report"] : Json();
    }

private:
    pid_t m_pid { -1 };
    int m_in { -1 };
    int m_out { -1 };
    std::string m_buffer;
    std::vector<Json> m_lines;
};

class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "these tests need an X display (ctest starts them on one)";
        ASSERT_TRUE(harness.started());
        auto ready = harness.wait_for_key("ready");
        ASSERT_TRUE(ready) << "the harness did not start its shell";
    }

    // The shell's local data (the records of running PDF prints) goes to a folder of the test, not the user's.
    TempDir data_home;
    zelvo::test::ScopedEnv data_env { "XDG_DATA_HOME", data_home.path().c_str() };
    HarnessProcess harness;
};

TEST_F(GtkShellTest, FirstLocalPageLoadsFromTheEmbeddedFiles)
{
    auto loaded = harness.wait_for([](const Json& line) { return line.value("webview", "") == "zelvo-window"; });
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["loaded"], "zelvo://localhost/index.html");
}

TEST_F(GtkShellTest, CommandRepliesReachThePageAsData)
{
    auto report = harness.report();
    ASSERT_TRUE(report.is_object()) << "no report from the page";
    ASSERT_FALSE(report.contains("crashed")) << report.dump();

    // The arguments travel page → native → page and come back unchanged, whatever characters they hold.
    auto expected_args = Json::parse(zelvo::tests::kEchoArguments);
    ASSERT_TRUE(report["echo"].contains("resolved")) << report["echo"].dump();
    EXPECT_EQ(report["echo"]["resolved"]["echo"], expected_args);

    // The caller is named by the shell from the view and frame the call came from.
    Json expected_caller = { { "webview", "zelvo-window" }, { "window", "zelvo-window" }, { "local", true },
        { "url", "zelvo://localhost/index.html" }, { "main_frame", true } };
    EXPECT_EQ(report["echo"]["resolved"]["caller"], expected_caller);

    // A reply from another thread, and many calls in flight at once, each settle their own promise.
    EXPECT_EQ(report["echo_async"], Json::parse(R"({"resolved": {"echo": {"n": 7}}})"));
    EXPECT_EQ(report["concurrent"], Json::parse("[1, 2, 3, 4, 5, 6, 7, 8]"));
}

TEST_F(GtkShellTest, CallerIdentityNamesTheCallingFrame)
{
    auto report = harness.report();
    ASSERT_TRUE(report.is_object()) << "no report from the page";
    // A granted page of another origin in a frame of the local page: not local, not the top frame, its own URL.
    auto caller = report["child_caller"];
    std::string url = caller.value("url", "");
    EXPECT_TRUE(url.starts_with("http://localhost:") && url.ends_with("/child.html")) << caller.dump();
    caller.erase("url");
    Json expected
        = { { "webview", "zelvo-window" }, { "window", "zelvo-window" }, { "local", false }, { "main_frame", false } };
    EXPECT_EQ(caller, expected);
}

// A local page never loads in a frame, here in a view with no response hook of its owner: the frame keeps its empty
// document.
TEST_F(GtkShellTest, ALocalPageInAFrameIsRefused)
{
    auto report = harness.report();
    ASSERT_TRUE(report.is_object()) << "no report from the page";
    EXPECT_EQ(report["local_frame"], "about:blank");
}

TEST_F(GtkShellTest, EventsReachTheTopFrameListenersAsData)
{
    auto report = harness.report();
    ASSERT_TRUE(report.is_object()) << "no report from the page";
    auto& events = report["events"];
    Json ping = { { "event", "test:ping" }, { "payload", Json::parse(zelvo::tests::kEchoArguments) } };
    // One ping: the one emitted after the handler stopped listening does not reach it.
    EXPECT_EQ(events["pings"], Json::array({ ping }));
    EXPECT_EQ(events["pong"], Json({ { "event", "test:pong" }, { "payload", nullptr } }));
    EXPECT_EQ(events["child_count"], 0) << "a frame that listens gets no events";
    // Listening goes through the permission check and the core plug-in, which refuses a malformed name.
    ASSERT_TRUE(report["listen_refused"].contains("rejected")) << report["listen_refused"].dump();
}

TEST_F(GtkShellTest, ErrorRepliesRejectWithTheirText)
{
    auto report = harness.report();
    ASSERT_TRUE(report.is_object()) << "no report from the page";
    struct Case {
        const char* call;
        std::string rejection;
    };
    const Case cases[] = {
        { "fail", "test failure: bad input" }, // the command's own error
        { "unhandled", "unknown command: test_unhandled" }, // granted, but no handler took it
        { "unmentioned", "unknown command: no_such_command" }, // no grant names it
        { "remote_only", zelvo::shell::permission_error("test_remote_only") }, // granted to another origin
        { "unserialisable", "the arguments of test_echo cannot be written as JSON" }, // refused in the page
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report[c.call], Json({ { "rejected", c.rejection } })) << c.call;
    }
}

TEST_F(GtkShellTest, InlineScriptOfALocalPageIsBlockedByItsPolicy)
{
    auto report = harness.report();
    ASSERT_TRUE(report.is_object()) << "no report from the page";
    EXPECT_EQ(report["external_script_ran"], true) << "scripts from the page's own origin must run";
    EXPECT_EQ(report["inline_script_ran"], false) << "the content security policy must block inline scripts";
}

TEST_F(GtkShellTest, InitScriptsRunInTheTopFrameAfterThePageInterface)
{
    auto report = harness.report();
    ASSERT_TRUE(report.is_object()) << "no report from the page";
    EXPECT_EQ(report["init_script"], Json::parse(R"({"version": "0.5.11", "sawInterface": true})"));
    EXPECT_TRUE(report["child_init_script"].is_null()) << "a frame gets no init script";
}

TEST_F(GtkShellTest, PageInterfaceCannotBeReplacedByThePage)
{
    auto report = harness.report();
    ASSERT_TRUE(report.is_object()) << "no report from the page";
    EXPECT_EQ(report["interface"], Json::parse(R"({"frozen": true, "kept": true, "native_binding_visible": false})"));
}

TEST_F(GtkShellTest, FrameOfAnotherOriginIsRefusedByThePermissionCheck)
{
    auto report = harness.report();
    ASSERT_TRUE(report.is_object()) << "no report from the page";
    Json expected = { { "has_interface", true }, { "outcome", zelvo::shell::permission_error("test_echo") } };
    EXPECT_EQ(report["frame"], expected);
}

TEST_F(GtkShellTest, NewWindowRequestGoesToTheHookInsteadOfAWindow)
{
    auto opened = harness.wait_for_key("new_window");
    ASSERT_TRUE(opened);
    std::string url = (*opened)["new_window"];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/popup.html")) << url;
}

TEST_F(GtkShellTest, GlobalShortcutFiresWhenPressed)
{
    auto registered = harness.wait_for_key("shortcut_registered");
    ASSERT_TRUE(registered);
    ASSERT_EQ((*registered)["shortcut_available"], true) << "the test display is X11";
    ASSERT_EQ((*registered)["shortcut_registered"], "Control+L");
    // Pressed again while no press arrives, as the quick-ask journey does: under a loaded CI machine a first XTest
    // press right after the grab was seen lost now and then (not reproduced alone).
    std::optional<Json> pressed;
    for (int attempt = 0; attempt < 5 && !pressed; ++attempt) {
        ASSERT_EQ(run_program({ "xdotool", "key", "ctrl+l" }).exit_code, 0);
        pressed = harness.wait_for([](const Json& line) { return line.contains("shortcut"); }, 10s);
    }
    ASSERT_TRUE(pressed);
    EXPECT_EQ((*pressed)["shortcut"], "Control+L");
    EXPECT_EQ((*pressed)["pressed"], true);
}

// The colour of one pixel of a screenshot, as ImageMagick writes it ("srgb(42,125,79)").
std::string pixel(const std::filesystem::path& shot, int x, int y)
{
    auto colour = run_program({ "convert", shot.string(), "-format",
        "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:" });
    return colour.out;
}

TEST_F(GtkShellTest, WindowShowsThePageAndTheOverlayAtItsBounds)
{
    // The report is sent after the page changed its text and two frames were drawn; the overlay has loaded.
    ASSERT_TRUE(harness.report().is_object());
    ASSERT_TRUE(harness.wait_for([](const Json& line) { return line.value("webview", "") == "overlay"; }));
    auto found = run_program({ "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zelvo test$" });
    ASSERT_EQ(found.exit_code, 0);
    auto geometry
        = run_program({ "xdotool", "getwindowgeometry", "--shell", found.out.substr(0, found.out.find('\n')) });
    int left = 0;
    int top = 0;
    for (size_t at = 0; at < geometry.out.size();) {
        auto end = geometry.out.find('\n', at);
        auto line = geometry.out.substr(at, end - at);
        if (line.starts_with("X="))
            left = std::atoi(line.c_str() + 2);
        if (line.starts_with("Y="))
            top = std::atoi(line.c_str() + 2);
        at = end == std::string::npos ? geometry.out.size() : end + 1;
    }

    std::filesystem::path folder = ZELVO_TEST_OUTPUT_DIR;
    std::filesystem::create_directories(folder);
    auto shot = folder / "gtk-shell-window.png";
    const std::string page = "srgb(42,125,79)";
    const std::string overlay = "srgb(176,58,46)";
    // A loaded overlay paints its first frame a little later (on a busy machine, after the screenshot): the screen
    // is read again until the overlay's colour shows at its corner, for at most 20 s; the checks below then tell.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::filesystem::remove(shot);
        ASSERT_EQ(run_program({ "import", "-window", "root", shot.string() }).exit_code, 0);
        ASSERT_TRUE(std::filesystem::exists(shot));
    } while (pixel(shot, left + 502, top + 52) != overlay && std::chrono::steady_clock::now() < give_up);

    // The share of the screen in the page's background colour: the window covers a good part of the screen.
    auto measured = run_program({ "convert", shot.string(), "-fill", "black", "+opaque", "#2A7D4F", "-fill", "white",
        "-opaque", "#2A7D4F", "-format", "%[fx:mean]", "info:" });
    ASSERT_EQ(measured.exit_code, 0);
    EXPECT_GT(std::atof(measured.out.c_str()), 0.2)
        << "the page's background is not on the screen (see " << shot << ")";

    // The overlay lies where set_bounds moved it (500, 50, 240 × 120 inside the window), not where it was made.
    EXPECT_EQ(pixel(shot, left + 502, top + 52), overlay) << "see " << shot;
    EXPECT_EQ(pixel(shot, left + 737, top + 167), overlay) << "see " << shot;
    EXPECT_EQ(pixel(shot, left + 745, top + 175), page) << "see " << shot;
    EXPECT_EQ(pixel(shot, left + 70, top + 450), page) << "see " << shot;
}

TEST_F(GtkShellTest, HiddenViewPrintsItsPageToPdf)
{
    ASSERT_TRUE(harness.wait_for([](const Json& line) { return line.value("webview", "") == "printer"; }));
    TempDir dir;
    auto pdf = dir.path() / "page.pdf";
    harness.send(Json { { "do", "print" }, { "path", pdf.string() } });
    auto printed = harness.wait_for_key("printed");
    ASSERT_TRUE(printed);
    ASSERT_TRUE((*printed)["error"].is_null()) << (*printed)["error"];
    EXPECT_TRUE(read_test_file(pdf).starts_with("%PDF-"));
    // Only the finished file is left: no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(GtkShellTest, PrintingWhereNoFileCanBeWrittenFails)
{
    ASSERT_TRUE(harness.wait_for([](const Json& line) { return line.value("webview", "") == "printer"; }));
    TempDir dir;
    auto pdf = dir.path() / "missing" / "page.pdf";
    harness.send(Json { { "do", "print" }, { "path", pdf.string() } });
    auto printed = harness.wait_for_key("printed");
    ASSERT_TRUE(printed);
    ASSERT_TRUE((*printed)["error"].is_string());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST_F(GtkShellTest, DownloadGoesWhereTheHookSays)
{
    ASSERT_TRUE(harness.wait_for([](const Json& line) { return line.value("webview", "") == "printer"; }));
    TempDir dir;
    harness.send(Json { { "do", "download" }, { "dir", dir.path().string() } });
    auto request = harness.wait_for_key("download_request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["suggested"], "report.bin");
    auto finished = harness.wait_for_key("download_finished");
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["success"], true) << (*finished)["error"];
    EXPECT_EQ((*finished)["path"], (dir.path() / "report.bin").string());
    EXPECT_EQ((*finished)["id"], (*request)["id"]) << "the end names the download that started";
    EXPECT_FALSE((*request)["id"].get<std::string>().empty());
    EXPECT_EQ(read_test_file(dir.path() / "report.bin"), "zelvo download body\n");
}

TEST_F(GtkShellTest, NavigationHookDecides)
{
    ASSERT_TRUE(harness.wait_for([](const Json& line) { return line.value("webview", "") == "printer"; }));
    harness.send(Json { { "do", "navigate" }, { "path", "/denied.html" } });
    auto denied = harness.wait_for([](const Json& line) { return line.value("decision", "") == "deny"; });
    ASSERT_TRUE(denied);
    auto url = harness.wait_for_key("printer_url");
    ASSERT_TRUE(url);
    EXPECT_EQ((*url)["printer_url"], "zelvo://localhost/print.html") << "a denied navigation leaves the page";

    harness.send(Json { { "do", "navigate" }, { "path", "/allowed.html" } });
    auto allowed = harness.wait_for([](const Json& line) {
        return line.value("webview", "") == "printer" && line.value("loaded", "").ends_with("/allowed.html");
    });
    EXPECT_TRUE(allowed) << "an allowed navigation loads the page";
}

TEST_F(GtkShellTest, MessageDialogAnswersAWaitingThread)
{
    struct Case {
        const char* key;
        bool answer;
    };
    const Case cases[] = {
        { "Return", true }, // the affirmative button is the default
        { "Escape", false }, // dismissing the dialog is no
    };
    ASSERT_TRUE(harness.wait_for([](const Json& line) { return line.value("webview", "") == "zelvo-window"; }));
    int asked = 0;
    for (const auto& c : cases) {
        std::string title = "Zelvo question " + std::to_string(++asked);
        harness.send(Json { { "do", "ask" }, { "title", title } });
        // xdotool waits until the dialog is mapped, then gives it the keyboard focus and presses the key. Without
        // a window manager a key can reach the X server before the focus change took hold: pressing is retried a
        // bounded number of times.
        auto found = run_program({ "xdotool", "search", "--sync", "--onlyvisible", "--name", title });
        ASSERT_EQ(found.exit_code, 0) << c.key;
        std::string window = found.out.substr(0, found.out.find('\n'));
        std::optional<Json> answered;
        for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
            ASSERT_EQ(run_program({ "xdotool", "windowfocus", "--sync", window }).exit_code, 0) << c.key;
            ASSERT_EQ(run_program({ "xdotool", "key", c.key }).exit_code, 0) << c.key;
            answered = harness.wait_for([](const Json& line) { return line.contains("dialog_answer"); }, 5s);
        }
        ASSERT_TRUE(answered) << c.key;
        EXPECT_EQ((*answered)["dialog_answer"], c.answer) << c.key;
        harness.forget_line(*answered);
    }
}

// The branded dialog, found by its title: Enter chooses the primary button, Escape dismisses it (false).
TEST_F(GtkShellTest, BrandedDialogAnswersEnterAndEscape)
{
    struct Case {
        const char* key;
        bool answer;
    };
    const Case cases[] = {
        { .key = "Return", .answer = true },
        { .key = "Escape", .answer = false },
    };
    ASSERT_TRUE(harness.wait_for([](const Json& line) { return line.value("webview", "") == "zelvo-window"; }));
    int asked = 0;
    for (const auto& c : cases) {
        std::string title = "Open link in your browser " + std::to_string(++asked);
        harness.send(Json { { "do", "branded" }, { "title", title } });
        auto found = run_program({ "xdotool", "search", "--sync", "--onlyvisible", "--name", title });
        ASSERT_EQ(found.exit_code, 0) << c.key;
        std::string window = found.out.substr(0, found.out.find('\n'));
        std::optional<Json> answered;
        for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
            ASSERT_EQ(run_program({ "xdotool", "windowfocus", "--sync", window }).exit_code, 0) << c.key;
            ASSERT_EQ(run_program({ "xdotool", "key", c.key }).exit_code, 0) << c.key;
            answered = harness.wait_for([](const Json& line) { return line.contains("branded_answer"); }, 5s);
        }
        ASSERT_TRUE(answered) << c.key;
        EXPECT_EQ((*answered)["branded_answer"], c.answer) << c.key;
        harness.forget_line(*answered);
    }
}

// The loading dialog ignores Escape and the close request; it goes when its opener closes it, and says so after.
TEST_F(GtkShellTest, LoadingDialogCannotBeDismissedByTheUser)
{
    ASSERT_TRUE(harness.wait_for([](const Json& line) { return line.value("webview", "") == "zelvo-window"; }));
    const std::string title = "Checking for updates";
    harness.send(Json { { "do", "loading" }, { "title", title } });
    auto found = run_program({ "xdotool", "search", "--sync", "--onlyvisible", "--name", title });
    ASSERT_EQ(found.exit_code, 0);
    std::string window = found.out.substr(0, found.out.find('\n'));
    ASSERT_EQ(run_program({ "xdotool", "windowfocus", "--sync", window }).exit_code, 0);
    ASSERT_EQ(run_program({ "xdotool", "key", "Escape" }).exit_code, 0);
    ASSERT_EQ(run_program({ "python3", ZELVO_CLOSE_WINDOW_SCRIPT, window }).exit_code, 0);
    // Both reached the window (a round trip through the harness follows them); it is still shown.
    EXPECT_FALSE(harness.wait_for([](const Json& line) { return line.contains("loading_gone"); }, 2s));
    EXPECT_EQ(run_program({ "xdotool", "search", "--onlyvisible", "--name", title }).exit_code, 0);

    harness.send(Json { { "do", "close_loading" } });
    EXPECT_TRUE(harness.wait_for([](const Json& line) { return line.contains("loading_gone"); }));
    EXPECT_NE(run_program({ "xdotool", "search", "--onlyvisible", "--name", title }).exit_code, 0);
}

// A disabled window takes no input: a key pressed while it is disabled never reaches its page, one pressed after it
// is enabled again does. (The harness handles every key the display sent before it changes the window, and the page
// reports keys in the order they reached it.)
TEST_F(GtkShellTest, ADisabledWindowTakesNoKeys)
{
    ASSERT_TRUE(harness.report().is_object());
    auto found = run_program({ "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zelvo test$" });
    ASSERT_EQ(found.exit_code, 0);
    std::string window = found.out.substr(0, found.out.find('\n'));
    ASSERT_EQ(run_program({ "xdotool", "windowfocus", "--sync", window }).exit_code, 0);
    auto set_enabled = [&](bool enabled) {
        harness.send(Json { { "do", "enable" }, { "enabled", enabled } });
        auto now = harness.wait_for_key("enabled");
        ASSERT_TRUE(now);
        EXPECT_EQ(*now, (Json { { "enabled", enabled } }));
        harness.forget_line(*now);
    };
    set_enabled(true);
    set_enabled(false);
    ASSERT_EQ(run_program({ "xdotool", "key", "a" }).exit_code, 0);
    set_enabled(true);
    ASSERT_EQ(run_program({ "xdotool", "key", "b" }).exit_code, 0);
    auto key = harness.wait_for_key("key");
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)["key"], "b") << "a key pressed while the window was disabled reached its page";
}

TEST_F(GtkShellTest, CloseRequestCanBeRefusedAndAClosedWindowIsForgotten)
{
    harness.send(Json { { "do", "close" }, { "prevent", true } });
    auto refused = harness.wait_for_key("prevented");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["prevented"], true);
    auto hidden = harness.wait_for_key("window_known");
    ASSERT_TRUE(hidden);
    EXPECT_EQ((*hidden)["window_known"], true) << "a kept window stays known";

    harness.send(Json { { "do", "close" }, { "prevent", false } });
    auto destroyed = harness.wait_for([](const Json& line) { return line.value("window_event", "") == "destroyed"; });
    ASSERT_TRUE(destroyed);
    auto forgotten = harness.wait_for([](const Json& line) { return line.value("window_known", true) == false; });
    ASSERT_TRUE(forgotten) << "a destroyed window is forgotten by the application";
}

} // namespace

namespace pdf_render {

// A binary PPM (P6) image as pdftoppm writes it.
struct Image {
    int width { 0 };
    int height { 0 };
    std::string pixels;
    bool matches(int x, int y, const std::function<bool(int, int, int)>& test) const
    {
        auto at = static_cast<std::size_t>((y * width + x) * 3);
        return test(static_cast<unsigned char>(pixels[at]), static_cast<unsigned char>(pixels[at + 1]),
            static_cast<unsigned char>(pixels[at + 2]));
    }
};

Image read_ppm(const std::filesystem::path& path)
{
    std::string data = read_test_file(path);
    Image image;
    int max_value = 0;
    int consumed = 0;
    if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &image.width, &image.height, &max_value, &consumed) != 3)
        return {};
    image.pixels = data.substr(static_cast<std::size_t>(consumed) + 1);
    return image;
}

} // namespace pdf_render

// The hidden renderer loads the document and nothing else: no request reaches a server, no script runs, no frame
// loads, no other local file is read; a data: image and the document's own style are printed, inside the margins.
TEST_F(GtkShellTest, HiddenRendererPrintsTheDocumentAlone)
{
    zelvo::test::HttpServer server;
    zelvo::test::ScriptedResponse remote_image;
    remote_image.headers = { { "Content-Type", "image/svg+xml" } };
    remote_image.body = "<svg/>";
    server.respond("/remote.svg", remote_image);
    TempDir dir;
    zelvo::test::write_test_file(dir.path() / "local.css", "body::after { content: 'LOCAL STYLE LOADED'; }");
    const std::string document = R"(<!DOCTYPE html><html><head>
<style>.red { color: #ff0000; font: bold 60px sans-serif; }</style>
<link rel="stylesheet" href=")"
        + (dir.path() / "local.css").string() + R"(">
<link rel="stylesheet" href=")"
        + server.url("/remote.css") + R"(">
<meta http-equiv="refresh" content="0; url=)"
        + server.url("/elsewhere.html") + R"(">
</head><body>
<img src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='10' height='10'%3E%3Crect width='10' height='10' fill='%230000ff'/%3E%3C/svg%3E" width="200" height="100">
<p class="red">Styled text</p>
<p id="script">The script did not run</p>
<script>document.getElementById("script").textContent = "SCRIPT RAN";</script>
<img src=")"
        + server.url("/remote.svg") + R"(" width="50" height="50">
<iframe src="data:text/html,%3Cp%3EFRAME TEXT%3C/p%3E"></iframe>
<iframe src=")"
        + server.url("/frame.html") + R"("></iframe>
</body></html>)";
    zelvo::test::write_test_file(dir.path() / "document.html", document);
    const auto pdf = dir.path() / "out" / "document.pdf";
    std::filesystem::create_directory(dir.path() / "out");

    harness.send(Json {
        { "do", "render_pdf" }, { "document", (dir.path() / "document.html").string() }, { "output", pdf.string() } });
    auto rendered = harness.wait_for_key("rendered");
    ASSERT_TRUE(rendered);
    ASSERT_TRUE((*rendered)["error"].is_null()) << (*rendered)["error"];
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "out"), {}), 1) << "no temporary file";
    EXPECT_TRUE(server.requests().empty()) << server.requests().front().target;

    auto text = run_program({ "pdftotext", pdf.string(), "-" });
    ASSERT_EQ(text.exit_code, 0);
    EXPECT_NE(text.out.find("Styled text"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("The script did not run"), std::string::npos) << text.out;
    for (const char* absent : { "SCRIPT RAN", "FRAME TEXT", "LOCAL STYLE LOADED" })
        EXPECT_EQ(text.out.find(absent), std::string::npos) << absent << " in " << text.out;
    auto info = run_program({ "pdfinfo", pdf.string() });
    EXPECT_NE(info.out.find("Pages:           1"), std::string::npos) << info.out;

    // 72 dpi: one pixel is one point; 16 mm ≈ 45.4 points, 18 mm ≈ 51 points.
    auto ppm = run_program({ "pdftoppm", "-r", "72", "-singlefile", pdf.string(), (dir.path() / "page").string() });
    ASSERT_EQ(ppm.exit_code, 0);
    auto image = pdf_render::read_ppm(dir.path() / "page.ppm");
    ASSERT_GT(image.width, 0);
    auto blue = [](int r, int g, int b) { return r < 60 && g < 60 && b > 200; };
    auto red = [](int r, int g, int b) { return r > 200 && g < 80 && b < 80; };
    auto ink = [](int r, int g, int b) { return r < 250 || g < 250 || b < 250; };
    int first_x = image.width;
    int first_y = image.height;
    int blue_pixels = 0;
    int red_pixels = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (image.matches(x, y, ink)) {
                first_x = std::min(first_x, x);
                first_y = std::min(first_y, y);
            }
            blue_pixels += image.matches(x, y, blue) ? 1 : 0;
            red_pixels += image.matches(x, y, red) ? 1 : 0;
        }
    }
    EXPECT_GT(blue_pixels, 1000) << "the data: image is missing";
    EXPECT_GT(red_pixels, 200) << "the document's style was not applied";
    EXPECT_GE(first_x, 45) << "ink inside the left margin";
    EXPECT_GE(first_y, 50) << "ink inside the top margin";
    EXPECT_LT(first_x, 80);
    EXPECT_LT(first_y, 90);
}

// A document that cannot be loaded fails the render, and the file the user had at the output stays as it was.
TEST_F(GtkShellTest, AFailedRenderKeepsTheFileAtTheOutput)
{
    TempDir dir;
    const auto pdf = dir.path() / "kept.pdf";
    zelvo::test::write_test_file(pdf, "the user's own file");
    harness.send(Json {
        { "do", "render_pdf" }, { "document", (dir.path() / "missing.html").string() }, { "output", pdf.string() } });
    auto rendered = harness.wait_for_key("rendered");
    ASSERT_TRUE(rendered);
    EXPECT_TRUE((*rendered)["error"].is_string());
    EXPECT_EQ(read_test_file(pdf), "the user's own file");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file";
}
