// Skill scripts run through zelvo-headless's own start-up in test mode: real python3, node and sh scripts of a
// synced bundle, each a "run" call of the shell connector that the page approves (or denies) through the prompt,
// and a bundle replaced by a new sync while a script of it still runs.

#include "core/crypto.h"
#include "core/json.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::Home;
using test::Program;

constexpr const char* kAccount = "e2e-test-account";

Json file(const std::string& path, const std::string& content)
{
    return Json { { "path", path }, { "data", core::base64_encode(content) } };
}

Json sync(const std::string& revision, Json files)
{
    return Json { { "cmd", "skill_sync_bundle" },
        { "args",
            { { "userId", kAccount }, { "skillId", "skill-1" }, { "revision", revision },
                { "files", std::move(files) } } } };
}

Json execute(const std::string& revision, const std::string& script, std::vector<std::string> args = {},
    const std::string& skill_path = "")
{
    return Json { { "cmd", "skill_execute_script" },
        { "args",
            { { "userId", kAccount },
                { "request",
                    { { "skillId", "skill-1" }, { "revision", revision }, { "skillPath", skill_path },
                        { "scriptPath", script }, { "args", std::move(args) } } } } } };
}

std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ShellSettings {
    ShellSettings(const Home& home, const fs::path& root)
    {
        test::write_test_file(home.config() / "accounts" / kAccount / "settings.json",
            Json { { "filesystem_allowed_roots", { root.string() } }, { "filesystem_write_enabled", false },
                { "bash_enabled", true } }
                .dump());
    }
};

struct SkillPage : private ShellSettings {
    SkillPage(const Home& home, const fs::path& root)
        : ShellSettings(home, root)
        , program(home, /*test_mode=*/true)
    {
        program.start_up();
        auto listened
            = program.call({ { "cmd", "core.event.listen" }, { "args", { { "event", "tool:approval_request" } } } });
        EXPECT_TRUE(listened.contains("ok")) << listened.dump();
    }

    // Sends the call, answers its prompt and returns the prompt's payload; the reply is read with reply_to(id).
    Json answer_prompt(int, bool approved)
    {
        auto request = program.next_event("tool:approval_request")["payload"];
        program.send({ { "cmd", "respond_tool_approval" },
            { "args", { { "requestId", request["request_id"] }, { "approved", approved }, { "always", false } } } });
        return request;
    }

    Program program;
};

fs::path account_folder(const Home& home)
{
    return home.dir.path() / "data" / "com.korvan.zelvo" / "skill-runtime" / core::sha256_hex(kAccount);
}

TEST(SkillScripts, RealInterpretersRunBundledScriptsAfterApproval)
{
    Home home;
    test::TempDir folder;
    const fs::path root = fs::canonical(folder.path());
    SkillPage page(home, root);

    const Json files = {
        file("scripts/report.py",
            "import os, pathlib, sys\n"
            "root = sys.argv[1].split('=', 1)[1]\n"
            "print(pathlib.Path(root, 'data.txt').read_text().strip(), os.getcwd(), sys.argv[2])\n"),
        file("scripts/args.mjs", "console.log(process.argv.slice(2).join('|'));\n"),
        file("tools/x/where.sh", "echo \"$0\" \"$1\"\nexit 3\n"),
        file("data.txt", "bundled data\n"),
    };
    ASSERT_EQ(page.program.call(sync("r1", files))["ok"], nullptr);
    const auto bundles = entries(account_folder(home));
    ASSERT_EQ(bundles.size(), 1u);
    const std::string bundle = fs::canonical(account_folder(home) / bundles[0]).string();

    struct Case {
        const char* name;
        Json message;
        std::string program;
        std::string stdout_text;
        int exit_code;
    };
    const Case cases[] = {
        { .name = "python",
            .message = execute("r1", "scripts/report.py", { "--root=${VURERO_PLUGIN_ROOT}", "two words" }),
            .program = "python",
            .stdout_text = "bundled data " + root.string() + " two words\n",
            .exit_code = 0 },
        { .name = "node",
            .message = execute("r1", "scripts/args.mjs", { "a b", "", "${VURERO_SKILL_DIR}" }, "scripts"),
            .program = "node",
            .stdout_text = "a b||" + bundle + "/scripts\n",
            .exit_code = 0 },
        { .name = "sh",
            .message = execute("r1", "tools/x/where.sh", { "${VURERO_SKILL_DIR}" }),
            .program = "sh",
            .stdout_text = bundle + "/tools/x/where.sh " + bundle + "/\n",
            .exit_code = 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int id = page.program.send(c.message);
        auto request = page.answer_prompt(id, true);
        EXPECT_EQ(request["connector_id"], "bash");
        EXPECT_EQ(request["tool_name"], "run");
        EXPECT_EQ(request["input"]["script"]["program"], c.program);
        auto reply = page.program.reply_to(id);
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        EXPECT_EQ(reply["ok"]["command"], "[bundled skill script]");
        EXPECT_EQ(reply["ok"]["workdir"], root.string());
        EXPECT_EQ(reply["ok"]["stdout"], c.stdout_text) << reply.dump();
        EXPECT_EQ(reply["ok"]["exit_code"], c.exit_code);
    }

    // Denied: nothing runs.
    const fs::path marker = root / "ran";
    ASSERT_EQ(page.program.call(sync("r2", { file("touch.sh", "touch \"$1\"\n") }))["ok"], nullptr);
    const int id = page.program.send(execute("r2", "touch.sh", { marker.string() }));
    page.answer_prompt(id, false);
    EXPECT_EQ(page.program.reply_to(id).value("error", ""), "tool call not approved");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(entries(account_folder(home)).size(), 1u) << "the first revision's folder went with the new sync";

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
}

// Waits for a file the script writes; the deadline only keeps a broken run from hanging the suite.
bool wait_for_file(const fs::path& path)
{
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SkillScripts, ANewSyncDuringALongRunKeepsTheOldFolderUntilTheScriptEnds)
{
    Home home;
    test::TempDir folder;
    test::TempDir signals;
    SkillPage page(home, fs::canonical(folder.path()));
    const std::string script = "touch \"$1\"\n"
                               "while [ ! -e \"$2\" ]; do sleep 0.02; done\n"
                               "cat \"$3/data.txt\"\n";
    ASSERT_EQ(
        page.program.call(sync("r1", { file("wait.sh", script), file("data.txt", "old data\n") }))["ok"], nullptr);
    const auto old_folder = entries(account_folder(home));
    ASSERT_EQ(old_folder.size(), 1u);

    const int run = page.program.send(execute(
        "r1", "wait.sh", { (signals / "started").string(), (signals / "release").string(), "${VURERO_PLUGIN_ROOT}" }));
    page.answer_prompt(run, true);
    ASSERT_TRUE(wait_for_file(signals / "started"));

    // A new revision arrives while the script runs: published beside the old folder, which stays.
    ASSERT_EQ(
        page.program.call(sync("r2", { file("wait.sh", script), file("data.txt", "new data\n") }))["ok"], nullptr);
    auto both = entries(account_folder(home));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(std::find(both.begin(), both.end(), old_folder[0]) != both.end());

    test::write_test_file(signals / "release", "");
    auto reply = page.program.reply_to(run);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["stdout"], "old data\n") << "the script read its own revision to the end";

    // The old folder went when the script's hold ended; the old revision no longer runs.
    auto after = entries(account_folder(home));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], old_folder[0]);
    EXPECT_EQ(
        page.program.call(execute("r1", "wait.sh")).value("error", ""), "Skill revision changed; retry execution");

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
}

} // namespace
} // namespace zelvo
