// The shell connector through zelvo-headless's own start-up: a settings save gives the account a folder and switches
// the shell on, after which the page calls "invoke_tool" on both local connectors; and a shell call that is still
// running while a save swaps the connectors runs on to its end.

#include "core/json.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using test::Home;
using test::Program;

Json invoke(const std::string& connector, const std::string& tool, Json input)
{
    return Json { { "cmd", "invoke_tool" },
        { "args", { { "connectorId", connector }, { "toolName", tool }, { "input", std::move(input) } } } };
}

Json settings_with(const std::vector<fs::path>& roots, bool bash_enabled)
{
    Json root_texts = Json::array();
    for (const auto& root : roots)
        root_texts.push_back(root.string());
    return Json {
        { "search_shortcut", "Ctrl+L" },
        { "search_shortcut_enabled", true },
        { "launch_at_startup", false },
        { "filesystem_allowed_roots", std::move(root_texts) },
        { "filesystem_write_enabled", false },
        { "bash_enabled", bash_enabled },
        { "settings_hotkey_enabled", true },
    };
}

// The program in test mode (the test account is active) with a page listening to the prompts and to
// "connector:changed".
struct ShellPage {
    explicit ShellPage(const Home& home)
        : program(home, /*test_mode=*/true)
    {
        program.start_up();
        for (const char* event : { "tool:approval_request", "connector:changed" }) {
            auto listened = program.call({ { "cmd", "core.event.listen" }, { "args", { { "event", event } } } });
            EXPECT_TRUE(listened.contains("ok")) << listened.dump();
        }
    }

    // A call that must not ask: its reply comes before any prompt.
    Json call_without_prompt(Json message)
    {
        const int id = program.send(std::move(message));
        return program.next([&](const Json& line) {
            return (line.contains("id") && line["id"] == id) || line.value("event", "") == "tool:approval_request";
        });
    }

    // Sends a call, approves its prompt once, and returns the call's id (the reply is read by the caller).
    int send_approved(Json message, const std::string& tool_name)
    {
        const int id = program.send(std::move(message));
        auto request = program.next_event("tool:approval_request")["payload"];
        EXPECT_EQ(request["tool_name"], tool_name) << request.dump();
        program.send({ { "cmd", "respond_tool_approval" },
            { "args", { { "requestId", request["request_id"] }, { "approved", true }, { "always", false } } } });
        return id;
    }

    // "save_app_settings", its reply, and the two swaps it announces: the filesystem connector first.
    void save(const Json& settings)
    {
        const int id = program.send({ { "cmd", "save_app_settings" }, { "args", { { "settings", settings } } } });
        EXPECT_EQ(program.reply_to(id), (Json { { "id", id }, { "ok", nullptr } }));
        EXPECT_EQ(program.next_event("connector:changed")["payload"], "filesystem");
        EXPECT_EQ(program.next_event("connector:changed")["payload"], "bash");
    }

    Program program;
};

// Waits for a file the child writes; the bound only keeps a broken run from hanging the test program.
bool appears(const fs::path& file)
{
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(file))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ShellTool, ASettingsSaveOpensBothLocalConnectorsToTheFolder)
{
    Home home;
    test::TempDir folder;
    const fs::path root = fs::canonical(folder.path());
    test::write_test_file(root / "notes.txt", "from the folder\n");

    ShellPage page(home);
    // No settings yet: no folder, and the shell is off.
    auto refused = page.call_without_prompt(invoke("bash", "run", { { "command", "echo hi" } }));
    EXPECT_EQ(refused.value("error", ""), "connector is not ready: Enable shell access") << refused.dump();
    refused = page.call_without_prompt(invoke("filesystem", "fs_read", { { "path", "notes.txt" } }));
    EXPECT_EQ(refused.value("error", ""), "connector is not ready: Add a folder to grant access") << refused.dump();

    page.save(settings_with({ root }, true));

    auto read = page.call_without_prompt(invoke("filesystem", "fs_read", { { "path", "notes.txt" } }));
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    EXPECT_EQ(read["ok"]["content"], "from the folder\n");

    const int id
        = page.send_approved(invoke("bash", "run", { { "command", "cat notes.txt; echo oops >&2; exit 3" } }), "run");
    auto ran = page.program.reply_to(id);
    ASSERT_TRUE(ran.contains("ok")) << ran.dump();
    EXPECT_EQ(ran["ok"],
        (Json { { "command", "cat notes.txt; echo oops >&2; exit 3" }, { "exit_code", 3 }, { "stderr", "oops\n" },
            { "stderr_truncated", false }, { "stdout", "from the folder\n" }, { "stdout_truncated", false },
            { "timed_out", false }, { "workdir", root.string() } }));

    // A time-out comes back as the call's error.
    const int slow
        = page.send_approved(invoke("bash", "run", { { "command", "sleep 600" }, { "timeout", 500 } }), "run");
    EXPECT_EQ(page.program.reply_to(slow).value("error", ""), "execution failed: command timed out after 500ms");

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
}

TEST(ShellTool, ACallRunningWhileASaveSwapsTheConnectorsRunsToItsEnd)
{
    Home home;
    test::TempDir first_folder;
    test::TempDir second_folder;
    const fs::path first = fs::canonical(first_folder.path());
    const fs::path second = fs::canonical(second_folder.path());
    const fs::path account_dir = home.config() / "accounts" / "e2e-test-account";
    test::write_test_file(account_dir / "settings.json",
        Json { { "filesystem_allowed_roots", { first.string() } }, { "filesystem_write_enabled", false },
            { "bash_enabled", true } }
            .dump());

    ShellPage page(home);
    // The command runs until the test lets it go.
    const int running = page.send_approved(
        invoke("bash", "run",
            { { "command", "touch started; while [ ! -e go ]; do sleep 0.05; done; echo finished" },
                { "timeout", 120000 } }),
        "run");
    ASSERT_TRUE(appears(first / "started"));

    // Meanwhile the settings add a folder: both connectors are replaced.
    page.save(settings_with({ first, second }, true));
    test::write_test_file(first / "go", "");
    auto finished = page.program.reply_to(running);
    ASSERT_TRUE(finished.contains("ok")) << finished.dump();
    EXPECT_EQ(finished["ok"]["stdout"], "finished\n");
    EXPECT_EQ(finished["ok"]["workdir"], first.string());

    // The new connector knows the new folder.
    const int in_second
        = page.send_approved(invoke("bash", "run", { { "command", "pwd" }, { "workdir", second.string() } }), "run");
    EXPECT_EQ(page.program.reply_to(in_second)["ok"]["stdout"], second.string() + "\n");

    // Switched off while a call runs: that call ends normally, new ones are refused.
    fs::remove(first / "go");
    fs::remove(first / "started");
    const int last
        = page.send_approved(invoke("bash", "run",
                                 { { "command", "touch started; while [ ! -e go ]; do sleep 0.05; done; echo last" },
                                     { "timeout", 120000 } }),
            "run");
    ASSERT_TRUE(appears(first / "started"));
    page.save(settings_with({ first, second }, false));
    auto refused = page.call_without_prompt(invoke("bash", "run", { { "command", "echo hi" } }));
    EXPECT_EQ(refused.value("error", ""), "connector is not ready: Enable shell access") << refused.dump();
    test::write_test_file(first / "go", "");
    EXPECT_EQ(page.program.reply_to(last)["ok"]["stdout"], "last\n");

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
}

} // namespace
} // namespace zelvo
