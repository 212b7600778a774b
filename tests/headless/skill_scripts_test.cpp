// Skill scripts run through zelvo-headless's own start-up in test mode: real python3, node and sh scripts of a
// synced bundle, each a "run" call of the shell connector that the page approves (or denies) through the prompt,
// and a bundle replaced by a new sync while a script of it still runs.

#include "core/json.h"
#include "support/program/skill_page.h"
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
using test::entries;
using test::Home;
using test::skill_account_folder;
using test::skill_execute;
using test::skill_file;
using test::skill_sync;
using test::SkillPage;

TEST(SkillScripts, RealInterpretersRunBundledScriptsAfterApproval)
{
    Home home;
    test::TempDir folder;
    // The temp folder's path is resolved here because the expected workdir and the Python script's
    // getcwd output are compared as exact strings against root.
    const fs::path root = fs::canonical(folder.path());
    SkillPage page(home, root);

    const Json files = {
        skill_file("scripts/report.py",
            "import os, pathlib, sys\n"
            "root = sys.argv[1].split('=', 1)[1]\n"
            "print(pathlib.Path(root, 'data.txt').read_text().strip(), os.getcwd(), sys.argv[2])\n"),
        skill_file("scripts/args.mjs", "console.log(process.argv.slice(2).join('|'));\n"),
        skill_file("tools/x/where.sh", "echo \"$0\" \"$1\"\nexit 3\n"),
        skill_file("data.txt", "bundled data\n"),
    };
    // A sync that succeeds answers with a null "ok"; anything else stops the test before any
    // script is run.
    ASSERT_EQ(page.program.call(skill_sync("skill-1", "r1", files))["ok"], nullptr);
    const auto bundles = entries(skill_account_folder(home));
    ASSERT_EQ(bundles.size(), 1u);
    // The sync leaves exactly one bundle folder, and its resolved path is built into the expected
    // outputs of the node and sh cases below.
    const std::string bundle = fs::canonical(skill_account_folder(home) / bundles[0]).string();

    struct Case {
        const char* name;
        Json message;
        std::string program;
        std::string stdout_text;
        int exit_code;
    };
    // Each case checks how arguments reach the script. Python reads data.txt through the plugin
    // root given after '=' and keeps "two words" as one argument. Node's '|' join shows the empty
    // argument survives as "a b||". With skill_path "scripts" the skill dir ends in /scripts,
    // while sh, given none, gets the bundle path with a trailing slash.
    const Case cases[] = {
        { .name = "python",
            .message = skill_execute({ .revision = "r1",
                .script = "scripts/report.py",
                .args = { "--root=${VURERO_PLUGIN_ROOT}", "two words" } }),
            .program = "python",
            .stdout_text = "bundled data " + root.string() + " two words\n",
            .exit_code = 0 },
        { .name = "node",
            .message = skill_execute({ .revision = "r1",
                .script = "scripts/args.mjs",
                .args = { "a b", "", "${VURERO_SKILL_DIR}" },
                .skill_path = "scripts" }),
            .program = "node",
            .stdout_text = "a b||" + bundle + "/scripts\n",
            .exit_code = 0 },
        { .name = "sh",
            .message
            = skill_execute({ .revision = "r1", .script = "tools/x/where.sh", .args = { "${VURERO_SKILL_DIR}" } }),
            .program = "sh",
            .stdout_text = bundle + "/tools/x/where.sh " + bundle + "/\n",
            .exit_code = 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // send does not wait, because the reply only comes after the prompt is answered;
        // answer_prompt approves it and returns the prompt's request payload.
        const int id = page.program.send(c.message);
        auto request = page.answer_prompt(true);
        EXPECT_EQ(request["connector_id"], "bash");
        EXPECT_EQ(request["tool_name"], "run");
        EXPECT_EQ(request["input"]["script"]["program"], c.program);
        auto reply = page.program.reply_to(id);
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        // The reply shows a fixed placeholder as its command, not the script's text or path.
        EXPECT_EQ(reply["ok"]["command"], "[bundled skill script]");
        EXPECT_EQ(reply["ok"]["workdir"], root.string());
        EXPECT_EQ(reply["ok"]["stdout"], c.stdout_text) << reply.dump();
        // A nonzero exit, such as the 3 from where.sh, still comes back under "ok" with its code.
        EXPECT_EQ(reply["ok"]["exit_code"], c.exit_code);
    }

    // Denied: nothing runs.
    const fs::path marker = root / "ran";
    // Syncing revision r2 replaces r1's folder, which the folder count further down confirms.
    ASSERT_EQ(
        page.program.call(skill_sync("skill-1", "r2", { skill_file("touch.sh", "touch \"$1\"\n") }))["ok"], nullptr);
    const int id
        = page.program.send(skill_execute({ .revision = "r2", .script = "touch.sh", .args = { marker.string() } }));
    // The prompt is denied, so the call must fail and touch.sh must never create the marker.
    page.answer_prompt(false);
    EXPECT_EQ(page.program.reply_to(id).value("error", ""), "tool call not approved");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(entries(skill_account_folder(home)).size(), 1u) << "the first revision's folder went with the new sync";

    // Closing the program's input ends it, and a clean run exits with 0.
    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
}

// Waits for a file the script writes; the deadline only keeps a broken run from hanging the suite.
bool wait_for_file(const fs::path& path)
{
    // At 6000 polls of 10 ms each, the wait gives up after about 60 seconds.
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
    // The script touches $1 to show it has started, polls until $2 exists, then prints data.txt
    // from the plugin root passed as $3, so the test decides when it ends.
    const std::string script = "touch \"$1\"\n"
                               "while [ ! -e \"$2\" ]; do sleep 0.02; done\n"
                               "cat \"$3/data.txt\"\n";
    ASSERT_EQ(page.program.call(skill_sync(
                  "skill-1", "r1", { skill_file("wait.sh", script), skill_file("data.txt", "old data\n") }))["ok"],
        nullptr);
    const auto old_folder = entries(skill_account_folder(home));
    ASSERT_EQ(old_folder.size(), 1u);

    // The run's reply is held back until the release file exists, so only the request id is kept
    // here.
    const int run = page.program.send(skill_execute({ .revision = "r1",
        .script = "wait.sh",
        .args = { (signals / "started").string(), (signals / "release").string(), "${VURERO_PLUGIN_ROOT}" } }));
    page.answer_prompt(true);
    // The test waits for the start signal so that the next sync surely lands while the script
    // still runs.
    ASSERT_TRUE(wait_for_file(signals / "started"));

    // A new revision arrives while the script runs: published beside the old folder, which stays.
    ASSERT_EQ(page.program.call(skill_sync(
                  "skill-1", "r2", { skill_file("wait.sh", script), skill_file("data.txt", "new data\n") }))["ok"],
        nullptr);
    auto both = entries(skill_account_folder(home));
    // The new revision's folder sits beside the old one, and the old one is still among them.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(std::find(both.begin(), both.end(), old_folder[0]) != both.end());

    // Creating the release file lets the script's wait loop end.
    test::write_test_file(signals / "release", "");
    auto reply = page.program.reply_to(run);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["stdout"], "old data\n") << "the script read its own revision to the end";

    // The old folder went when the script's hold ended; the old revision no longer runs.
    auto after = entries(skill_account_folder(home));
    // Once the run has replied, only the new folder is left, and it is not the old one.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], old_folder[0]);
    // Asking for r1 again is refused with a retry message instead of running a revision that is
    // gone.
    EXPECT_EQ(page.program.call(skill_execute({ .revision = "r1", .script = "wait.sh" })).value("error", ""),
        "Skill revision changed; retry execution");

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
}

} // namespace
} // namespace zelvo
