// The connectors bridge in WebKitGTK with the program's command dispatcher (connectors_harness.cpp, on the X
// display in DISPLAY, one of its own under ctest): the page lists its tools through ZelvoConnectors, runs echo
// "ask" and approves it.

#include "core/json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using zelvo::core::Json;

// Runs the harness to its end and returns its exit code and its JSON lines.
std::pair<int, std::vector<Json>> run_harness()
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return { -1, {} };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    char* args[] = { const_cast<char*>(ZELVO_CONNECTORS_HARNESS), nullptr };
    pid_t pid = 0;
    const int error = posix_spawn(&pid, ZELVO_CONNECTORS_HARNESS, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string out;
    if (error == 0) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    if (error == 0)
        waitpid(pid, &status, 0);
    std::vector<Json> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);)
        if (auto parsed = Json::parse(line, nullptr, false); !parsed.is_discarded())
            lines.push_back(std::move(parsed));
    return { error == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines };
}

TEST(ConnectorsBridgeGui, ThePageListsItsToolsAndRunsAnApprovedCall)
{
    auto [code, lines] = run_harness();
    EXPECT_EQ(code, 0);
    Json report;
    for (const auto& line : lines)
        if (line.contains("report"))
            report = line["report"];
    ASSERT_TRUE(report.is_object()) << "no report from the page";
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["tools"], (Json { "echo__auto", "echo__ask", "tool_results__read" }));
    EXPECT_EQ(report["approvals"], (Json { "ask" }));
    // The bridge asks for the file transport; the desktop side answers in its wrapper, handed on for conversion.
    EXPECT_EQ(report["result"],
        (Json { { "role", "tool" }, { "tool_call_id", "call-1" }, { "name", "echo__ask" },
            { "content", "[File conversion pending]" }, { "fileTransfer", { { "echo", { { "message", "hi" } } } } } }));
    EXPECT_EQ(report["external"], "function");
}

} // namespace
