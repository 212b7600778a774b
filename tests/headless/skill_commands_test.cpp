// The three skill commands through zelvo-headless's own start-up in test mode (the test account is active and
// owns the skill cache): bundles synced into the local data folder, kept or dropped, and scripts run as "run"
// calls of the shell connector through the approval prompt.

#include "core/crypto.h"
#include "core/json.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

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

Json sync(const std::string& skill_id, const std::string& revision, Json files, const std::string& user = kAccount)
{
    return Json {
        { "cmd", "skill_sync_bundle" },
        { "args",
            { { "userId", user }, { "skillId", skill_id }, { "revision", revision }, { "files", std::move(files) } } }
    };
}

Json execute(const std::string& skill_id, const std::string& revision, const std::string& script,
    std::vector<std::string> args = {}, const std::string& user = kAccount)
{
    return Json { { "cmd", "skill_execute_script" },
        { "args",
            { { "userId", user },
                { "request",
                    { { "skillId", skill_id }, { "revision", revision }, { "skillPath", "" }, { "scriptPath", script },
                        { "args", std::move(args) } } } } } };
}

Json retain(std::vector<std::string> skill_ids)
{
    Json skills = Json::array();
    for (auto& skill_id : skill_ids)
        skills.push_back({ { "skillId", skill_id } });
    return Json { { "cmd", "skill_cache_retain" }, { "args", { { "userId", kAccount }, { "skills", skills } } } };
}

// The entries of a folder, by name (empty when it does not exist).
std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The account settings: one allowed folder and the shell switched on.
struct ShellSettings {
    ShellSettings(const Home& home, const fs::path& root)
    {
        test::write_test_file(home.config() / "accounts" / kAccount / "settings.json",
            Json { { "filesystem_allowed_roots", { root.string() } }, { "filesystem_write_enabled", false },
                { "bash_enabled", true } }
                .dump());
    }
};

// The program in test mode with those settings, and a page that hears the prompts.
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

    // A call that must not ask: its reply comes before any prompt.
    Json call_without_prompt(Json message)
    {
        const int id = program.send(std::move(message));
        return program.next([&](const Json& line) {
            return (line.contains("id") && line["id"] == id) || line.value("event", "") == "tool:approval_request";
        });
    }

    Program program;
};

fs::path account_folder(const Home& home)
{
    return home.dir.path() / "data" / "com.korvan.zelvo" / "skill-runtime" / core::sha256_hex(kAccount);
}

TEST(SkillCommands, SyncRetainAndRefusalsThroughTheProgram)
{
    Home home;
    test::TempDir folder;
    test::TempDir outside;
    test::write_test_file(outside / "evil.sh", "echo escaped");
    SkillPage page(home, fs::canonical(folder.path()));
    const fs::path runtime = home.dir.path() / "data" / "com.korvan.zelvo" / "skill-runtime";

    auto synced = page.call_without_prompt(sync("skill-1", "r1", { file("run.sh", "echo hi"), file("docs/a.md", "") }));
    EXPECT_EQ(synced["ok"], nullptr) << synced.dump();
    struct stat info { };
    ASSERT_EQ(::stat(runtime.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the runtime root is the user's alone";
    const auto bundles = entries(account_folder(home));
    ASSERT_EQ(bundles.size(), 1u);
    const fs::path bundle = account_folder(home) / bundles[0];
    EXPECT_EQ(test::read_test_file(bundle / "run.sh"), "echo hi");

    // Refusals, none of which runs anything or asks.
    struct Case {
        const char* name;
        Json message;
        std::string error;
    };
    Json from_overlay = execute("skill-1", "r1", "run.sh");
    from_overlay["webview"] = "settings-overlay";
    from_overlay["window"] = "zelvo-window";
    std::vector<Case> cases = {
        { .name = "another revision",
            .message = execute("skill-1", "r0", "run.sh"),
            .error = "Skill revision changed; retry execution" },
        { .name = "never synced",
            .message = execute("skill-2", "r1", "run.sh"),
            .error = "Skill bundle is not synced" },
        { .name = "another account",
            .message = execute("skill-1", "r1", "run.sh", {}, "someone-else"),
            .error = "Skill cache account does not match the active account" },
        { .name = "a malformed account id",
            .message = execute("skill-1", "r1", "run.sh", {}, "a b"),
            .error = "account id contains an unexpected character: ' '" },
        { .name = "the settings overlay", .message = from_overlay, .error = "Skill cache requires the main webview" },
        { .name = "no interpreter",
            .message = execute("skill-1", "r1", "docs/a.md"),
            .error = "Unsupported script interpreter" },
        { .name = "a folder", .message = execute("skill-1", "r1", "docs"), .error = "Invalid bundled script" },
        { .name = "a sync with a bad path",
            .message = sync("skill-1", "r2", { file("a/../b.sh", "") }),
            .error = "Invalid skill file path" },
        { .name = "a sync for another account",
            .message = sync("skill-1", "r2", { file("b.sh", "") }, "someone-else"),
            .error = "Skill cache account does not match the active account" },
    };
    // A link planted in the bundle that leads out of it.
    fs::create_symlink(outside / "evil.sh", bundle / "evil.sh");
    cases.push_back({ .name = "a link out of the bundle",
        .message = execute("skill-1", "r1", "evil.sh"),
        .error = "Invalid bundled script" });
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = page.call_without_prompt(c.message);
        EXPECT_EQ(reply.value("error", ""), c.error) << reply.dump();
    }
    EXPECT_EQ(entries(account_folder(home)), bundles) << "the failed sync left the cached revision";

    // Retaining other skills drops this one and its folder; a script of it is then not synced.
    auto retained = page.call_without_prompt(retain({ "skill-9" }));
    EXPECT_EQ(retained["ok"], nullptr) << retained.dump();
    EXPECT_TRUE(entries(account_folder(home)).empty());
    EXPECT_EQ(
        page.call_without_prompt(execute("skill-1", "r1", "run.sh")).value("error", ""), "Skill bundle is not synced");
    EXPECT_EQ(test::read_test_file(outside / "evil.sh"), "echo escaped");

    page.program.child.close_input();
    EXPECT_EQ(page.program.child.wait(), 0) << page.program.child.stderr_text();
    // At exit the cache is emptied.
    EXPECT_FALSE(fs::exists(runtime));
}

} // namespace
} // namespace zelvo
