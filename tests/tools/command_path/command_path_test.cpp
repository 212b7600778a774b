/*
 * Tests the helpers that prepare a command for a child process. They turn a PATH value into a list
 * of absolute, existing, de-duplicated folders, and resolve a bare command name or an absolute
 * path against that list to an executable. They also format the three resolution errors, join
 * folders back into a child's PATH, and filter this process's environment down to allowed variable
 * names. The tests build real folders, programs, plain files and symlinks in a temporary directory
 * and check them case by case in table-driven loops. The last test runs the whole chain into
 * core::run_child and inspects what the child's env prints.
 */
#include "tools/command_path/command_path.h"

#include "support/temp_dir.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

namespace zelvo::tools {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_test_file;
using Kind = CommandResolutionError::Kind;

// Writes a shell script and gives the owner read, write and execute, so the resolver counts it as
// a program.
void write_program(const fs::path& path)
{
    write_test_file(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
}

// Owner read and write only, with no execute bit: the resolver must pass over such a file, and as
// a PATH entry it is skipped because it is not a folder.
void write_plain_file(const fs::path& path)
{
    write_test_file(path, "data\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Pins the exact user-facing text for each Kind; the RelativePath text suggests a bare name such
// as `npx` as the alternative.
TEST(CommandPath, FormatsTheThreeErrors)
{
    EXPECT_EQ(format_command_resolution_error({ Kind::RelativePath, "./server" }),
        "`./server` is a relative path, which this app cannot resolve; use an absolute path or a bare command name "
        "like `npx`");
    EXPECT_EQ(
        format_command_resolution_error({ Kind::NotExecutable, "/opt/tool" }), "`/opt/tool` is not an executable file");
    EXPECT_EQ(format_command_resolution_error({ Kind::NotFound, "npx" }),
        "command `npx` not found on PATH; install it, then restart Zelvo so the app picks it up");
}

TEST(CommandPath, CleansTheSearchPath)
{
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b c");
    fs::create_directories(dir / "link target");
    // The link entry checks that a symlinked folder is kept under its own written path, not
    // replaced by its target.
    fs::create_directory_symlink(dir / "link target", dir / "link");
    write_plain_file(dir / "file");
    const std::string a = (dir / "a").string();
    const std::string bc = (dir / "b c").string();
    const std::string link = (dir / "link").string();

    struct Case {
        const char* name;
        std::string value;
        std::vector<fs::path> expect;
    };
    // The rows show the cleaning rules: only absolute entries that exist as folders survive, order
    // is kept, the first of repeated entries wins, and surrounding quotes and white space
    // (non-ASCII spaces included) are stripped. A value that is not valid UTF-8 yields an empty
    // list as a whole, not just a list without the bad entry.
    const Case cases[] = {
        { .name = "plain entries in order", .value = bc + ":" + a, .expect = { bc, a } },
        { .name = "empty, relative and missing entries skipped",
            .value = ":" + a + "::bin:.:" + (dir / "absent").string() + ":" + (dir / "file").string(),
            .expect = { a } },
        { .name = "repeats skipped", .value = a + ":" + bc + ":" + a, .expect = { a, bc } },
        { .name = "quotes and white space stripped",
            .value = " \"" + bc + "\"\t:\u00a0" + a + "\u3000",
            .expect = { bc, a } },
        { .name = "a link to a folder kept as written", .value = link, .expect = { link } },
        { .name = "not UTF-8: nothing", .value = a + ":\xff", .expect = {} },
        { .name = "empty", .value = "", .expect = {} },
    };
    // The case name is streamed into the failure message so a broken row can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(search_path_for_command(c.value), c.expect) << c.name;
}

TEST(CommandPath, ResolvesCommands)
{
    TempDir dir;
    write_program(dir / "first/tool");
    write_program(dir / "second/tool");
    write_program(dir / "second/other");
    write_plain_file(dir / "first/plain");
    write_program(dir / "second/plain");
    fs::create_directories(dir / "first/folder");
    fs::create_symlink(dir / "second/other", dir / "first/linked");
    fs::create_symlink(dir / "absent", dir / "first/dangling");
    write_program(dir / "first/tool.exe");
    // Folders are searched in this order; "first" holds a plain file, a folder, a live link to
    // second/other and a dangling link, so each kind of non-program is met before a real program
    // of the same name.
    const std::vector<fs::path> search = { dir / "first", dir / "second" };

    struct Case {
        const char* name;
        std::string command;
        tl::expected<fs::path, CommandResolutionError> expect;
    };
    // For bare names, the first folder holding an executable file or a link to one wins. Absolute
    // paths skip the search and fail as NotExecutable even when missing. Anything else containing
    // a slash or a backslash is RelativePath.
    const Case cases[] = {
        { .name = "the first folder wins", .command = "tool", .expect = dir / "first/tool" },
        { .name = "found in a later folder", .command = "other", .expect = dir / "second/other" },
        { .name = "a file without execute permission is passed over",
            .command = "plain",
            .expect = dir / "second/plain" },
        { .name = "a link to a program is a program", .command = "linked", .expect = dir / "first/linked" },
        { .name = "no extension is added or dropped", .command = "tool.exe", .expect = dir / "first/tool.exe" },
        { .name = "a folder is not a program",
            .command = "folder",
            .expect = tl::unexpected(CommandResolutionError { Kind::NotFound, "folder" }) },
        { .name = "a dangling link is not a program",
            .command = "dangling",
            .expect = tl::unexpected(CommandResolutionError { Kind::NotFound, "dangling" }) },
        { .name = "not anywhere",
            .command = "npx",
            .expect = tl::unexpected(CommandResolutionError { Kind::NotFound, "npx" }) },
        { .name = "an empty command",
            .command = "",
            .expect = tl::unexpected(CommandResolutionError { Kind::NotFound, "" }) },
        { .name = "an absolute path is used as is, not searched",
            .command = (dir / "second/other").string(),
            .expect = dir / "second/other" },
        { .name = "an absolute path without execute permission",
            .command = (dir / "first/plain").string(),
            .expect = tl::unexpected(CommandResolutionError { Kind::NotExecutable, (dir / "first/plain").string() }) },
        { .name = "an absolute path that does not exist",
            .command = (dir / "first/absent").string(),
            .expect = tl::unexpected(CommandResolutionError { Kind::NotExecutable, (dir / "first/absent").string() }) },
        { .name = "a relative path is refused even where it would exist",
            .command = "first/tool",
            .expect = tl::unexpected(CommandResolutionError { Kind::RelativePath, "first/tool" }) },
        { .name = "a dot path",
            .command = "./tool",
            .expect = tl::unexpected(CommandResolutionError { Kind::RelativePath, "./tool" }) },
        { .name = "a backslash counts as a separator",
            .command = "tools\\app",
            .expect = tl::unexpected(CommandResolutionError { Kind::RelativePath, "tools\\app" }) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_command(c.command, search), c.expect) << c.name;
}

TEST(CommandPath, APlantedProgramInTheWorkingFolderIsNeverFound)
{
    // A relative PATH entry (".", "" or "bin") would find a "python" planted in the working folder.
    TempDir dir;
    write_program(dir / "python3");
    write_program(dir / "bin/python3");
    // The working directory is switched only around search_path_for_command and restored right
    // after, so any relative entry kept by the function would point into dir, where the planted
    // programs are.
    const auto previous = fs::current_path();
    fs::current_path(dir.path());
    // ".::bin" holds three relative entries: ".", an empty one, and "bin".
    const auto search = search_path_for_command(".::bin");
    fs::current_path(previous);
    EXPECT_TRUE(search.empty());
    // With an empty search list there is nowhere to look, so even the planted python3 is NotFound.
    EXPECT_EQ(resolve_command("python3", search),
        (tl::expected<fs::path, CommandResolutionError>(
            tl::unexpected(CommandResolutionError { Kind::NotFound, "python3" }))));
}

TEST(CommandPath, JoinsTheChildSearchPath)
{
    // Folders are joined with ':' in order, spaces kept as they are and not quoted; an empty list
    // gives an empty string.
    EXPECT_EQ(child_search_path({ "/usr/local/bin", "/opt/my tools/bin", "/usr/bin" }),
        "/usr/local/bin:/opt/my tools/bin:/usr/bin");
    EXPECT_EQ(child_search_path({}), "");
}

TEST(CommandPath, AllowsOnlyTheListedVariables)
{
    struct Case {
        const char* name;
        bool allowed;
    };
    // Names match case-insensitively (home, userprofile, lc_all), and "LC_" is matched as a
    // prefix, which the name "LC_" itself already satisfies while bare "LC" does not. PATH is
    // refused in any spelling; secrets, loader variables, near-matches like HOME2, the empty name
    // and a name with a bad byte are refused too.
    const Case cases[] = {
        { "HOME", true },
        { "home", true },
        { "userprofile", true },
        { "PROGRAMFILES(X86)", true },
        { "XDG_RUNTIME_DIR", true },
        { "LC_CTYPE", true },
        { "lc_all", true },
        { "LC_", true },
        { "LC", false },
        { "PATH", false },
        { "Path", false },
        { "AWS_SECRET_ACCESS_KEY", false },
        { "GITHUB_TOKEN", false },
        { "LD_PRELOAD", false },
        { "HOME2", false },
        { "", false },
        { "HOM\xc3", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_env_var(c.name), c.allowed) << c.name;
}

TEST(CommandPath, InheritsOnlyAllowedVariablesOfThisProcess)
{
    // The secret's name is outside the allowed list, so its value must show up on no returned
    // variable, while LC_COLLATE must come through with its value.
    test::ScopedEnv secret("ZELVO_TEST_API_TOKEN", "s3cret");
    test::ScopedEnv locale("LC_COLLATE", "C");
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    const auto variables = allowed_environment_of_this_process();
    bool saw_locale = false;
    for (const auto& variable : variables) {
        EXPECT_TRUE(is_allowed_env_var(variable.name)) << variable.name;
        EXPECT_NE(variable.value, "s3cret") << variable.name;
        saw_locale = saw_locale || (variable.name == "LC_COLLATE" && variable.value == "C");
    }
    EXPECT_TRUE(saw_locale);
}

TEST(CommandPath, AResolvedProgramRunsWithTheCleanedEnvironment)
{
    // The whole road a tool server's start takes: resolve on the cleaned PATH, hand the child only allowed
    // variables and the joined search path, and see what the child sees.
    test::ScopedEnv secret("ZELVO_TEST_API_TOKEN", "s3cret");
    // The PATH mixes a relative entry, a quoted one, a padded one and a repeat; after cleaning,
    // only /usr/bin then /bin remain, which is the exact PATH line the child must print.
    test::ScopedEnv path("PATH", "bin-relative:\"/usr/bin\": /bin :/usr/bin");
    const auto search = search_path_of_this_process();
    auto program = resolve_command("env", search);
    // ASSERT stops the test here, with the formatted resolution error, if env is not found on the
    // cleaned list.
    ASSERT_TRUE(program) << format_command_resolution_error(program.error());
    auto environment = allowed_environment_of_this_process();
    // PATH is appended by hand because is_allowed_env_var refuses it, so the inherited list never
    // carries one.
    environment.push_back({ "PATH", child_search_path(search) });
    // block_on waits for the child; the 60 second timeout bounds a hung child, and up to 1 << 16
    // bytes (64 KiB) of each stream is kept.
    auto run = core::block_on(core::run_child(core::ChildSpec { .program = *program, .environment = environment },
        { .timeout = std::chrono::seconds(60), .keep_stdout = 1 << 16, .keep_stderr = 1 << 16 }));
    ASSERT_TRUE(run) << run.error().text();
    const auto& seen = run->stdout_output.bytes;
    // env prints one NAME=value per line, so the trailing newline makes this match the whole PATH
    // value and not just a prefix of it.
    EXPECT_NE(seen.find("PATH=/usr/bin:/bin\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
}

} // namespace
} // namespace zelvo::tools
