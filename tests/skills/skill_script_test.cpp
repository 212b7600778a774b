/*
 * Tests prepare_skill_script, which turns a request into an interpreter program and an argument
 * list. The request names a synced bundle, its revision, a script path, an optional skill folder
 * and arguments. ScriptFixture syncs one bundle, skill-1 at r1, through CacheFixture and keeps its
 * canonical folder, so expected paths can be built from it. The tests cover placeholder filling,
 * the order and texts of the refusal checks, links that lead out of the bundle, and how
 * script_interpreter maps extensions to programs.
 */
#include "skills/skill_script.h"

#include "skill_test_support.h"

#include <gtest/gtest.h>

namespace zelvo::skills {
namespace {

namespace fs = std::filesystem;
using testing::CacheFixture;
using testing::file;

// Defaults to the synced skill-1 at r1. An empty skill_path means the request names no skill
// folder.
ScriptRequest request(std::string script_path, std::vector<std::string> args = {}, std::string skill_path = "")
{
    return ScriptRequest { .skill_id = "skill-1",
        .revision = "r1",
        .skill_path = std::move(skill_path),
        .script_path = std::move(script_path),
        .args = std::move(args) };
}

struct ScriptFixture : CacheFixture {
    ScriptFixture()
    {
        // These six files give the tests one script per case: a runnable one, an upper-case
        // extension, an extension-only name, a file with no extension, a leading-dot name and a
        // script inside a skill folder.
        EXPECT_TRUE(sync("skill-1", "r1",
            { file("scripts/run.py", "print(1)"), file("scripts/other.PY", ""), file("scripts/tool.mjs", ""),
                file("scripts/noext", ""), file("scripts/.bashrc", ""), file("tools/x/run.sh", "") }));
        // The canonical form is kept because prepared arguments use resolved paths, as the alias
        // test shows.
        folder = fs::canonical(bundle("skill-1")->dir);
    }

    Result<PreparedScript> prepare(const ScriptRequest& r)
    {
        // Runs as user-1, which CacheFixture makes both the cache owner and the active account.
        return prepare_skill_script(cache, active, testing::id("user-1"), r);
    }

    fs::path folder;
};

TEST(SkillScript, PreparesTheShellInputWithTheScriptFirstAndThePlaceholdersFilled)
{
    ScriptFixture f;
    // Every occurrence is replaced, so the doubled root placeholder becomes root + root.
    // ${VURERO_SKILL_DIR} becomes the bundle folder joined with skill_path "tools/x". The script's
    // absolute path is put before all request arguments.
    auto prepared = f.prepare(request("scripts/run.py",
        { "--root=${VURERO_PLUGIN_ROOT}/data", "${VURERO_SKILL_DIR}", "${VURERO_PLUGIN_ROOT}${VURERO_PLUGIN_ROOT}",
            "plain" },
        "tools/x"));
    ASSERT_TRUE(prepared) << prepared.error().text();
    const std::string root = f.folder.string();
    EXPECT_EQ(prepared->tool_input(),
        (core::Json { { "script",
            { { "program", "python" },
                { "args",
                    { root + "/scripts/run.py", "--root=" + root + "/data", root + "/tools/x", root + root,
                        "plain" } } } } }));
    // The prepared bundle must be the same shared object the index holds, not a copy with equal
    // fields.
    EXPECT_EQ(prepared->bundle, f.bundle("skill-1"));

    // With no skill folder the skill placeholder is the bundle folder and a separator; with no arguments the
    // list still starts with the script.
    prepared = f.prepare(request("scripts/tool.mjs", { "${VURERO_SKILL_DIR}" }));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->program, "node");
    // With skill_path empty, joining gives the bundle folder plus a trailing "/", not the bare
    // folder.
    EXPECT_EQ(prepared->args, (std::vector<std::string> { root + "/scripts/tool.mjs", root + "/" }));
    prepared = f.prepare(request("tools/x/run.sh"));
    ASSERT_TRUE(prepared);
    // A .sh script runs under "sh" from the extension alone, whatever its location in the bundle.
    EXPECT_EQ(prepared->program, "sh");
    EXPECT_EQ(prepared->args, (std::vector<std::string> { root + "/tools/x/run.sh" }));
}

// Each case fails only the check it names while passing the ones before it, so the text proves
// which check runs first.
TEST(SkillScript, RefusesInTheOrderOfItsChecks)
{
    struct Case {
        const char* name;
        ScriptRequest request;
        const char* error;
    };
    // The limit is 256 arguments: most passes below and too_many is refused.
    std::vector<std::string> most(256, "a");
    std::vector<std::string> too_many(257, "a");
    const Case cases[] = {
        { .name = "never synced",
            .request =
                [] {
                    // An unknown skill id is refused before anything else is looked at.
                    auto r = request("scripts/run.py");
                    r.skill_id = "other";
                    return r;
                }(),
            .error = "Skill bundle is not synced" },
        { .name = "another revision",
            .request =
                [] {
                    // "../x" would fail the path check, so getting the revision error shows the
                    // revision is compared before the path.
                    auto r = request("../x");
                    r.revision = "r0";
                    return r;
                }(),
            .error = "Skill revision changed; retry execution" },
        { .name = "script path", .request = request("scripts/../scripts/run.py"), .error = "Invalid skill file path" },
        { .name = "skill path",
            .request = request("scripts/run.py", {}, "tools/"),
            .error = "Invalid skill file path" },
        { .name = "257 arguments",
            .request = request("scripts/run.py", too_many),
            .error = "Invalid script arguments" },
        { .name = "an argument too long",
            .request = request("scripts/run.py", { std::string(kMaxScriptArgBytes + 1, 'a') }),
            .error = "Invalid script arguments" },
        { .name = "a NUL",
            .request = request("scripts/run.py", { std::string("a\0b", 3) }),
            .error = "Invalid script arguments" },
        { .name = "no such file", .request = request("scripts/missing.py"), .error = "Script is unavailable" },
        { .name = "a folder", .request = request("scripts"), .error = "Invalid bundled script" },
        { .name = "upper-case extension",
            .request = request("scripts/other.PY"),
            .error = "Unsupported script interpreter" },
        { .name = "no extension", .request = request("scripts/noext"), .error = "Unsupported script interpreter" },
        { .name = "only a leading dot",
            .request = request("scripts/.bashrc"),
            .error = "Unsupported script interpreter" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so one case cannot change the bundle seen by another.
        ScriptFixture f;
        auto prepared = f.prepare(c.request);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().text(), c.error);
    }
    ScriptFixture f;
    EXPECT_TRUE(f.prepare(request("scripts/run.py", most))) << "256 arguments of 131,072 bytes pass";
    // An argument of exactly kMaxScriptArgBytes passes; one byte more is refused above.
    EXPECT_TRUE(f.prepare(request("scripts/run.py", { std::string(kMaxScriptArgBytes, 'a') })));
}

TEST(SkillScript, ALinkInTheBundleMayNotLeadOut)
{
    ScriptFixture f;
    test::write_test_file(f.dir / "outside" / "evil.py", "print('escaped')");
    // A link planted in the bundle after the sync: to a script outside, to a folder outside, and one inside.
    fs::create_symlink(f.dir / "outside" / "evil.py", f.folder / "scripts" / "evil.py");
    fs::create_directory_symlink(f.dir / "outside", f.folder / "out");
    fs::create_symlink(f.folder / "scripts" / "run.py", f.folder / "scripts" / "alias.py");

    // A link to a file outside the bundle is refused as an invalid script, even though its target
    // exists.
    EXPECT_EQ(f.prepare(request("scripts/evil.py")).error().text(), "Invalid bundled script");
    // A path that crosses a linked folder leading outside is refused in the same way.
    EXPECT_EQ(f.prepare(request("out/evil.py")).error().text(), "Invalid bundled script");
    // A link whose target stays inside the bundle is allowed and resolved to that target.
    auto inside = f.prepare(request("scripts/alias.py"));
    ASSERT_TRUE(inside) << inside.error().text();
    EXPECT_EQ(inside->args.front(), (f.folder / "scripts" / "run.py").string()) << "the canonical path runs";

    // The bundle folder gone behind the cache's back.
    fs::remove_all(f.bundle("skill-1")->dir);
    EXPECT_EQ(f.prepare(request("scripts/run.py")).error().text(), "Skill bundle is unavailable");
}

TEST(SkillScript, TheInterpreterComesFromTheExtension)
{
    struct Case {
        const char* path;
        const char* program; // nullptr: none
    };
    // Only the lower-case extension of the last path component counts. "dir.py/a" has none, ".py"
    // is a name with no extension, and "a.tar.sh" counts as .sh.
    const Case cases[] = {
        { .path = "a.py", .program = "python" },
        { .path = "a.js", .program = "node" },
        { .path = "a.mjs", .program = "node" },
        { .path = "a.cjs", .program = "node" },
        { .path = "a.sh", .program = "sh" },
        { .path = "a.bash", .program = "bash" },
        { .path = "a.zsh", .program = "zsh" },
        { .path = "a.rb", .program = "ruby" },
        { .path = "a.pl", .program = "perl" },
        { .path = "a.ps1", .program = "pwsh" },
        { .path = "dir.py/a", .program = nullptr },
        { .path = "a.tar.sh", .program = "sh" },
        { .path = ".py", .program = nullptr },
        { .path = "a.Py", .program = nullptr },
        { .path = "a.exe", .program = nullptr },
    };
    for (const auto& c : cases) {
        // The result is compared as an optional string_view, with nullopt meaning no supported
        // interpreter.
        auto program = script_interpreter(c.path);
        if (c.program)
            EXPECT_EQ(program, std::optional<std::string_view>(c.program)) << c.path;
        else
            EXPECT_EQ(program, std::nullopt) << c.path;
    }
}

} // namespace
} // namespace zelvo::skills
