// The three skill commands through zelvo-headless's own start-up in test mode (the test account is active and
// owns the skill cache): bundles synced into the local data folder, kept or dropped, and scripts run as "run"
// calls of the shell connector through the approval prompt.

#include "core/json.h"
#include "support/program/skill_page.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::entries;
using test::Home;
using test::skill_account_folder;
using test::skill_execute;
using test::skill_file;
using test::skill_retain;
using test::skill_sync;
using test::SkillPage;

TEST(SkillCommands, SyncRetainAndRefusalsThroughTheProgram)
{
    Home home;
    test::TempDir folder;
    test::TempDir outside;
    test::write_test_file(outside / "evil.sh", "echo escaped");
    SkillPage page(home, fs::canonical(folder.path()));
    const fs::path runtime = home.dir.path() / "data" / "com.korvan.zelvo" / "skill-runtime";

    auto synced = page.call_without_prompt(
        skill_sync("skill-1", "r1", { skill_file("run.sh", "echo hi"), skill_file("docs/a.md", "") }));
    EXPECT_EQ(synced["ok"], nullptr) << synced.dump();
    struct stat info { };
    ASSERT_EQ(::stat(runtime.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the runtime root is the user's alone";
    const auto bundles = entries(skill_account_folder(home));
    ASSERT_EQ(bundles.size(), 1u);
    const fs::path bundle = skill_account_folder(home) / bundles[0];
    EXPECT_EQ(test::read_test_file(bundle / "run.sh"), "echo hi");

    // Refusals, none of which runs anything or asks.
    struct Case {
        const char* name;
        Json message;
        std::string error;
    };
    Json from_overlay = skill_execute({ .revision = "r1", .script = "run.sh" });
    from_overlay["webview"] = "settings-overlay";
    from_overlay["window"] = "zelvo-window";
    std::vector<Case> cases = {
        { .name = "another revision",
            .message = skill_execute({ .revision = "r0", .script = "run.sh" }),
            .error = "Skill revision changed; retry execution" },
        { .name = "never synced",
            .message = skill_execute({ .skill_id = "skill-2", .revision = "r1", .script = "run.sh" }),
            .error = "Skill bundle is not synced" },
        { .name = "another account",
            .message = skill_execute({ .revision = "r1", .script = "run.sh", .user = "someone-else" }),
            .error = "Skill cache account does not match the active account" },
        { .name = "a malformed account id",
            .message = skill_execute({ .revision = "r1", .script = "run.sh", .user = "a b" }),
            .error = "account id contains an unexpected character: ' '" },
        { .name = "the settings overlay", .message = from_overlay, .error = "Skill cache requires the main webview" },
        { .name = "no interpreter",
            .message = skill_execute({ .revision = "r1", .script = "docs/a.md" }),
            .error = "Unsupported script interpreter" },
        { .name = "a folder",
            .message = skill_execute({ .revision = "r1", .script = "docs" }),
            .error = "Invalid bundled script" },
        { .name = "a sync with a bad path",
            .message = skill_sync("skill-1", "r2", { skill_file("a/../b.sh", "") }),
            .error = "Invalid skill file path" },
        { .name = "a sync for another account",
            .message = skill_sync("skill-1", "r2", { skill_file("b.sh", "") }, "someone-else"),
            .error = "Skill cache account does not match the active account" },
    };
    // A link planted in the bundle that leads out of it.
    fs::create_symlink(outside / "evil.sh", bundle / "evil.sh");
    cases.push_back({ .name = "a link out of the bundle",
        .message = skill_execute({ .revision = "r1", .script = "evil.sh" }),
        .error = "Invalid bundled script" });
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = page.call_without_prompt(c.message);
        EXPECT_EQ(reply.value("error", ""), c.error) << reply.dump();
    }
    EXPECT_EQ(entries(skill_account_folder(home)), bundles) << "the failed sync left the cached revision";

    // Retaining other skills drops this one and its folder; a script of it is then not synced.
    auto retained = page.call_without_prompt(skill_retain({ "skill-9" }));
    EXPECT_EQ(retained["ok"], nullptr) << retained.dump();
    EXPECT_TRUE(entries(skill_account_folder(home)).empty());
    EXPECT_EQ(page.call_without_prompt(skill_execute({ .revision = "r1", .script = "run.sh" })).value("error", ""),
        "Skill bundle is not synced");
    EXPECT_EQ(test::read_test_file(outside / "evil.sh"), "echo escaped");

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
    // At exit the cache is emptied.
    EXPECT_FALSE(fs::exists(runtime));
}

} // namespace
} // namespace zelvo
