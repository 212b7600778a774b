// The filesystem connector through zelvo-headless's own start-up: the account settings name a folder, the page
// calls "invoke_tool" on "filesystem", writing asks the user through the approval prompt, and a settings save puts
// a new connector in place with the new switch.

#include "core/json.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::Home;
using test::Program;

Json invoke_filesystem(const std::string& tool, Json input, bool file_transport = false)
{
    Json args { { "connectorId", "filesystem" }, { "toolName", tool }, { "input", std::move(input) } };
    if (file_transport)
        args["fileTransport"] = true;
    return Json { { "cmd", "invoke_tool" }, { "args", std::move(args) } };
}

// The test account's settings: `root` allowed, writing as given, the shell off.
void allow_folder(const Home& home, const fs::path& root, bool write_enabled)
{
    const fs::path account_dir = home.config() / "accounts" / "e2e-test-account";
    test::write_test_file(account_dir / "settings.json",
        Json { { "filesystem_allowed_roots", { root.string() } }, { "filesystem_write_enabled", write_enabled },
            { "bash_enabled", false } }
            .dump());
}

void allow_folder_read_only(const Home& home, const fs::path& root)
{
    allow_folder(home, root, false);
}

// The program in test mode (the test account is active) with a page listening to the prompts and to
// "connector:changed". `args` and `launcher` as Program takes them (prlimit before the program's path).
struct Page {
    explicit Page(const Home& home, std::vector<std::string> args = {}, std::string launcher = Program::program_path())
        : program(home, /*test_mode=*/true, std::move(args), {}, std::move(launcher))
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

    // A call that asks: the prompt is approved, and the call's reply returned.
    Json call_approved(Json message)
    {
        const int id = program.send(std::move(message));
        auto request = program.next_event("tool:approval_request")["payload"];
        program.send({ { "cmd", "respond_tool_approval" },
            { "args", { { "requestId", request["request_id"] }, { "approved", true }, { "always", false } } } });
        return program.reply_to(id);
    }

    Program program;
};

TEST(FilesystemTool, ReadsSearchesAndWritesInTheAllowedFolderThroughTheProgram)
{
    Home home;
    test::TempDir folder;
    const fs::path root = fs::canonical(folder.path());
    test::write_test_file(root / "notes" / "plan.txt", "Step one\nStep TWO\n");
    test::TempDir elsewhere;
    test::write_test_file(elsewhere / "secret.txt", "secret");

    allow_folder_read_only(home, root);

    Page page(home);
    const std::string plan = (root / "notes" / "plan.txt").string();

    // Reading and searching run without a prompt.
    auto read = page.call_without_prompt(invoke_filesystem("fs_read", { { "path", "notes/plan.txt" } }));
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    EXPECT_EQ(read["ok"]["content"], "Step one\nStep TWO\n");
    EXPECT_EQ(read["ok"]["path"], plan);
    auto found
        = page.call_without_prompt(invoke_filesystem("fs_search", { { "query", "two" }, { "mode", "content" } }));
    EXPECT_EQ(found["ok"],
        (Json { { "count", 1 }, { "results", { { { "line", 2 }, { "path", plan }, { "snippet", "Step TWO" } } } } }))
        << found.dump();

    // With the file transport, a whole-file read travels as a stored file for the page to convert; a read of
    // text comes back as it is.
    auto whole = page.call_without_prompt(
        invoke_filesystem("fs_read", { { "path", "notes/plan.txt" }, { "format", "file" } }, true));
    ASSERT_TRUE(whole.contains("ok")) << whole.dump();
    EXPECT_EQ(whole["ok"]["file_transport"], true);
    EXPECT_EQ(whole["ok"]["value"]["type"], "zelvo_file") << whole.dump();
    EXPECT_TRUE(whole["ok"]["value"]["result_id"].is_string()) << whole.dump();
    auto text = page.call_without_prompt(invoke_filesystem("fs_read", { { "path", "notes/plan.txt" } }, true));
    EXPECT_EQ(text["ok"]["value"]["content"], "Step one\nStep TWO\n") << text.dump();

    // Outside the folder: the guard's refusal.
    auto outside
        = page.call_without_prompt(invoke_filesystem("fs_read", { { "path", (elsewhere / "secret.txt").string() } }));
    EXPECT_EQ(outside.value("error", ""),
        "access denied: path outside allowed roots: " + fs::canonical(elsewhere / "secret.txt").string());

    // Writing is off in the settings: refused after the prompt, and the file stays.
    int id
        = page.program.send(invoke_filesystem("fs_write", { { "path", "notes/plan.txt" }, { "content", "changed" } }));
    auto request = page.program.next_event("tool:approval_request")["payload"];
    EXPECT_EQ(request["connector_id"], "filesystem");
    page.program.send({ { "cmd", "respond_tool_approval" },
        { "args", { { "requestId", request["request_id"] }, { "approved", true }, { "always", false } } } });
    EXPECT_EQ(
        page.program.reply_to(id).value("error", ""), "access denied: file editing is disabled in Zelvo settings");
    EXPECT_EQ(test::read_test_file(root / "notes" / "plan.txt"), "Step one\nStep TWO\n");

    // The settings page turns writing on: the connector is replaced and announced.
    Json settings = {
        { "search_shortcut", "Ctrl+L" },
        { "search_shortcut_enabled", true },
        { "launch_at_startup", false },
        { "filesystem_allowed_roots", { root.string() } },
        { "filesystem_write_enabled", true },
        { "bash_enabled", false },
        { "settings_hotkey_enabled", true },
    };
    id = page.program.send({ { "cmd", "save_app_settings" }, { "args", { { "settings", settings } } } });
    EXPECT_EQ(page.program.reply_to(id), (Json { { "id", id }, { "ok", nullptr } }));
    EXPECT_EQ(page.program.next_event("connector:changed")["payload"], "filesystem");

    // An edit asks; denied, nothing changes; approved, the file is replaced.
    id = page.program.send(
        invoke_filesystem("fs_edit", { { "path", plan }, { "old_string", "TWO" }, { "new_string", "two" } }));
    request = page.program.next_event("tool:approval_request")["payload"];
    EXPECT_EQ(request["tool_name"], "fs_edit");
    page.program.send({ { "cmd", "respond_tool_approval" },
        { "args", { { "requestId", request["request_id"] }, { "approved", false }, { "always", false } } } });
    EXPECT_EQ(page.program.reply_to(id).value("error", ""), "tool call not approved");
    EXPECT_EQ(test::read_test_file(root / "notes" / "plan.txt"), "Step one\nStep TWO\n");

    id = page.program.send(
        invoke_filesystem("fs_edit", { { "path", plan }, { "old_string", "TWO" }, { "new_string", "two" } }));
    request = page.program.next_event("tool:approval_request")["payload"];
    page.program.send({ { "cmd", "respond_tool_approval" },
        { "args", { { "requestId", request["request_id"] }, { "approved", true }, { "always", false } } } });
    auto edited = page.program.reply_to(id);
    EXPECT_EQ(edited["ok"], (Json { { "bytes_written", 18 }, { "path", plan }, { "replacements", 1 } }))
        << edited.dump();
    EXPECT_EQ(test::read_test_file(root / "notes" / "plan.txt"), "Step one\nStep two\n");

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
    // The inputs of filesystem calls never reach the log.
    EXPECT_EQ(page.program.child.stderr_text().find("Step TWO"), std::string::npos);
}

// File and folder names are bytes on Linux: a name that is not UTF-8 must neither break the reply nor the program.
// Searches reach such files and report their paths with U+FFFD in place of each bad byte.
TEST(FilesystemTool, NamesThatAreNotUtf8AreReportedLossilyThroughTheProgram)
{
    Home home;
    test::TempDir folder;
    const fs::path root = fs::canonical(folder.path());
    test::write_test_file(root / "d\xff" / "report.txt", "a needle here\n");
    test::write_test_file(root / "caf\xe9-report.txt", "no match\n");
    // A link back to the root: the walk lists it and never follows it.
    fs::create_directory_symlink(root, root / "loop");

    allow_folder_read_only(home, root);

    Page page(home);
    const std::string replaced = "\xEF\xBF\xBD";
    const std::string in_bad_folder = root.string() + "/d" + replaced + "/report.txt";

    auto by_content
        = page.call_without_prompt(invoke_filesystem("fs_search", { { "query", "NEEDLE" }, { "mode", "content" } }));
    ASSERT_TRUE(by_content.contains("ok")) << by_content.dump();
    EXPECT_EQ(by_content["ok"]["count"], 1) << by_content.dump();
    EXPECT_EQ(by_content["ok"]["results"][0]["path"], in_bad_folder);

    auto by_name = page.call_without_prompt(invoke_filesystem("fs_search", { { "query", "report" } }));
    ASSERT_TRUE(by_name.contains("ok")) << by_name.dump();
    std::vector<std::string> paths;
    for (const auto& match : by_name["ok"]["results"])
        paths.push_back(match.value("path", ""));
    EXPECT_NE(std::find(paths.begin(), paths.end(), in_bad_folder), paths.end()) << by_name.dump();
    for (const auto& path : paths)
        EXPECT_EQ(path.find("/loop/"), std::string::npos) << path;

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
}

// Inputs past the tools' bounds are refused before any work that their size would make costly: a search query
// longer than 1,024 bytes, and an edit whose result would pass 5 MiB however small its input (one byte made a
// thousand, five million times over). The program runs with 4 GiB of address space, less than that edit would
// take if it were built before the check.
TEST(FilesystemTool, InputsPastTheToolsBoundsAreRefusedThroughTheProgram)
{
    Home home;
    test::TempDir folder;
    const fs::path root = fs::canonical(folder.path());
    const std::string file(5'000'000, 'a');
    test::write_test_file(root / "many-a.txt", file);
    allow_folder(home, root, /*write_enabled=*/true);

    Page page(home, { "--as=4294967296", Program::program_path() }, "/usr/bin/prlimit");
    const std::string long_query(1025, 'a');
    for (const char* mode : { "name", "content" }) {
        auto refused
            = page.call_without_prompt(invoke_filesystem("fs_search", { { "query", long_query }, { "mode", mode } }));
        EXPECT_EQ(refused.value("error", ""), "invalid input: query exceeds 1024 byte limit") << refused.dump();
    }
    auto edited = page.call_approved(invoke_filesystem("fs_edit",
        { { "path", "many-a.txt" }, { "old_string", "a" }, { "new_string", std::string(1000, 'b') },
            { "replace_all", true } }));
    EXPECT_EQ(edited.value("error", ""), "invalid input: edited content exceeds 5242880 byte limit") << edited.dump();
    EXPECT_EQ(test::read_test_file(root / "many-a.txt"), file);

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
}

// While another thread keeps swapping the search root for a link to an outside folder, searches below that root
// list nothing of the outside folder: the root is opened without following a link and checked before listing.
TEST(FilesystemTool, ASearchRootSwappedForALinkNeverListsTheFolderOutside)
{
    Home home;
    test::TempDir folder;
    const fs::path root = fs::canonical(folder.path());
    test::write_test_file(root / "sub" / "inside.txt", "inside");
    test::TempDir elsewhere;
    test::write_test_file(elsewhere / "secret-outside.txt", "secret");
    fs::create_directory_symlink(elsewhere.path(), root / "alt");
    allow_folder_read_only(home, root);
    Page page(home);

    std::atomic<bool> stop { false };
    std::thread swapper([&] {
        while (!stop.load())
            ::renameat2(AT_FDCWD, (root / "sub").c_str(), AT_FDCWD, (root / "alt").c_str(), RENAME_EXCHANGE);
    });
    int listed = 0;
    std::vector<std::string> leaks;
    for (int i = 0; i < 300; ++i) {
        auto found
            = page.call_without_prompt(invoke_filesystem("fs_search", { { "query", "outside" }, { "root", "sub" } }));
        if (!found.contains("ok"))
            continue; // the guard refused the root while it was the link
        ++listed;
        if (found["ok"]["count"] != 0)
            leaks.push_back(found.dump());
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(leaks.empty()) << leaks.size() << " searches listed the outside folder, e.g. " << leaks.front();
    // The loop did list the root at least once (how often is up to the scheduler).
    EXPECT_GT(listed, 0);

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
}

} // namespace
} // namespace zelvo
