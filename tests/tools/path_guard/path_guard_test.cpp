/*
 * Checks the guard that turns a tool's path text into a resolved path inside allowed roots, while
 * refusing traversal, network and device paths, links that escape, and the program's protected
 * folders. Most tests build a real tree in a temporary folder through the GuardTree fixture and
 * run tables of cases through check, which expects either a resolved path or an exact ToolError.
 * They also pin down the order of refusals: syntax before roots, and roots in the order listed.
 * The comparison keys used for protected folders are tested directly, as is the rule that a
 * descriptor opened after resolution is checked again by verify_opened.
 */
#include "tools/path_guard/path_guard.h"

#include "support/temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace zelvo::tools {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_test_file;

// Only one member is meant to be set: check takes a set path to mean the call must succeed, and
// otherwise compares against error.
struct Expect {
    std::optional<fs::path> path {};
    std::optional<ToolError> error {};
};

// The ASSERTs here return only from check, so one failing case still lets the remaining cases in
// the calling loop run; name and the message or unexpected path identify the case.
void check(const GuardResult& result, const Expect& expect, const char* name)
{
    if (expect.path) {
        ASSERT_TRUE(result) << name << ": " << result.error().message();
        EXPECT_EQ(*result, *expect.path) << name;
    } else {
        ASSERT_FALSE(result) << name << ": " << result->string();
        EXPECT_EQ(result.error(), *expect.error) << name << ": " << result.error().message();
    }
}

ToolError denied(std::string text)
{
    return ToolError::access_denied(std::move(text));
}

// A tree under a temporary folder: "root" and "root2" allowed, "outside" not, with files and links between.
class GuardTree : public ::testing::Test {
protected:
    // The temporary folder is canonicalised so that expected paths match the fully resolved paths
    // the guard returns, even if the folder's own path runs through a link.
    void SetUp() override
    {
        base = fs::canonical(dir.path());
        root = base / "root";
        write_test_file(root / "notes.txt", "n");
        write_test_file(root / "sub/deep.txt", "d");
        write_test_file(base / "root2/other.txt", "o");
        // "root22" begins with the text "root2", so containment must be decided by whole
        // components, not by string prefix.
        write_test_file(base / "root22/x.txt", "x");
        write_test_file(base / "outside/secret.txt", "s");
        // Five links: a file link and a folder link leading outside, one staying inside, one
        // dangling, and one into /proc.
        fs::create_symlink(base / "outside/secret.txt", root / "link-out");
        fs::create_directory_symlink(base / "outside", root / "dir-link-out");
        fs::create_symlink(root / "notes.txt", root / "link-in");
        fs::create_symlink(base / "absent", root / "dangling");
        fs::create_symlink("/proc/self/environ", root / "environ");
    }

    TempDir dir;
    fs::path base;
    fs::path root;
};

TEST_F(GuardTree, ResolvesPathsInsideTheRootsAndRefusesTheRest)
{
    // Relative texts, including "" and ".", resolve under the first root.
    const std::vector<fs::path> roots = { root, base / "root2" };
    struct Case {
        const char* name;
        std::string text;
        bool allow_missing;
        Expect expect;
    };
    // Any ".." component is refused before resolution, even when the result would stay inside a
    // root, and backslashes count as separators. allow_missing lets the final component be absent
    // but not its parent, and a dangling link is never a path to create.
    const Case cases[] = {
        { "an absolute file", (root / "notes.txt").string(), false, { .path = root / "notes.txt" } },
        { "a relative file lands under the first root", "notes.txt", false, { .path = root / "notes.txt" } },
        { "a relative folder", "sub", false, { .path = root / "sub" } },
        { "dot is the first root", ".", false, { .path = root } },
        { "empty is the first root", "", false, { .path = root } },
        { "a file in the second root", (base / "root2/other.txt").string(), false,
            { .path = base / "root2/other.txt" } },
        { "a link inside the root resolves", "link-in", false, { .path = root / "notes.txt" } },
        { "doubled and dot separators", (root.string() + "//./sub///deep.txt").substr(0), false,
            { .path = root / "sub/deep.txt" } },
        { "dot-dot inside a root", "sub/../notes.txt", false, { .error = denied("path traversal not allowed") } },
        { "dot-dot behind a backslash", "sub\\..\\notes.txt", false,
            { .error = denied("path traversal not allowed") } },
        { "dot-dot at the end", (root / "sub/..").string(), false, { .error = denied("path traversal not allowed") } },
        { "two leading separators", "//server/share/file.txt", false,
            { .error = denied("network and device paths are not allowed") } },
        { "two leading backslashes", "\\\\server", false,
            { .error = denied("network and device paths are not allowed") } },
        { "a device path", "/dev/null", false, { .error = denied("network and device paths are not allowed") } },
        { "a kernel interface", "/proc/self/environ", false,
            { .error = denied("network and device paths are not allowed") } },
        { "a link to a kernel interface", "environ", false,
            { .error = denied("network and device paths are not allowed") } },
        { "outside every root", (base / "outside/secret.txt").string(), false,
            { .error = denied("path outside allowed roots: " + (base / "outside/secret.txt").string()) } },
        { "a sibling whose name starts like a root", (base / "root22/x.txt").string(), false,
            { .error = denied("path outside allowed roots: " + (base / "root22/x.txt").string()) } },
        { "a link pointing out", "link-out", false,
            { .error = denied("path outside allowed roots: " + (base / "outside/secret.txt").string()) } },
        { "a file below a folder link pointing out", "dir-link-out/secret.txt", false,
            { .error = denied("path outside allowed roots: " + (base / "outside/secret.txt").string()) } },
        { "a missing file", "absent.txt", false, { .error = denied("invalid path: No such file or directory") } },
        { "a new file may be created", "new.txt", true, { .path = root / "new.txt" } },
        { "a new file below a missing folder", "missing/new.txt", true,
            { .error = ToolError::invalid_input("parent directory does not exist: No such file or directory") } },
        { "a new file below a folder link pointing out", "dir-link-out/new.txt", true,
            { .error = denied("path outside allowed roots: " + (base / "outside/new.txt").string()) } },
        { "never created through a dangling link", "dangling", true,
            { .error = denied("invalid path: No such file or directory") } },
        { "an existing file with allow_missing", "notes.txt", true, { .path = root / "notes.txt" } },
    };
    // No protected folders here, so only roots and syntax decide.
    for (const auto& c : cases)
        check(resolve_tool_path(roots, {}, c.text, c.allow_missing), c.expect, c.name);
}

TEST_F(GuardTree, ChecksSyntaxBeforeRootsAndRootsInOrder)
{
    struct Case {
        const char* name;
        std::vector<fs::path> roots;
        std::string text;
        Expect expect;
    };
    // Roots are tried in order and the search stops at the first that holds the path. A deleted
    // root ahead of it therefore fails every call, while one after it is never resolved.
    const Case cases[] = {
        { "no roots: syntax first", {}, "/data/../x", { .error = denied("path traversal not allowed") } },
        { "no roots", {}, "/data/x", { .error = denied("no allowed directories configured") } },
        { "a deleted root listed first fails every call", { base / "deleted", root }, (root / "notes.txt").string(),
            { .error = denied("invalid root: No such file or directory") } },
        { "a deleted root after the one that holds the path is never looked at", { root, base / "deleted" },
            (root / "notes.txt").string(), { .path = root / "notes.txt" } },
        { "the root / still refuses kernel interfaces", { "/" }, "/proc/self/environ",
            { .error = denied("network and device paths are not allowed") } },
        { "the root / reached through a relative path", { "/" }, "proc/self/environ",
            { .error = denied("network and device paths are not allowed") } },
        { "a root given through a link", { base / "root-link" }, "notes.txt", { .path = root / "notes.txt" } },
    };
    // The link is created before any call runs; the case table only stores the path.
    fs::create_directory_symlink(root, base / "root-link");
    for (const auto& c : cases)
        check(resolve_tool_path(c.roots, {}, c.text, false), c.expect, c.name);
}

TEST_F(GuardTree, ProtectsTheProgramsOwnFolders)
{
    fs::create_directories(base / "home/.config/Zelvo");
    write_test_file(base / "home/.config/Zelvo/settings.json", "{}");
    write_test_file(base / "home/documents/a.txt", "a");
    const std::vector<fs::path> roots = { base / "home" };
    const std::vector<fs::path> protected_dirs = {
        base / "home/.config/zelvo", // typed in another case than on disk
        base / "home/.cache/zelvo/not-yet", // not created yet
        base / "elsewhere",
    };
    const ToolError refused = denied("Zelvo's own settings and data are not available to tools");
    struct Case {
        const char* name;
        std::string text;
        bool allow_missing;
        Expect expect;
    };
    // Protected folders match regardless of case. ".cache" itself is allowed because only "zelvo"
    // below it is protected, and the last case fails as missing before protection is checked,
    // since allow_missing is false.
    const Case cases[] = {
        { "a file of the user", "documents/a.txt", false, { .path = base / "home/documents/a.txt" } },
        { "a file in a protected folder, whatever its case", ".config/Zelvo/settings.json", false,
            { .error = refused } },
        { "the protected folder itself", ".config/Zelvo", false, { .error = refused } },
        { "a protected folder not created yet", ".cache", true, { .path = base / "home/.cache" } },
        { "inside a protected folder not created yet", ".cache/zelvo/not-yet", false,
            { .error = denied("invalid path: No such file or directory") } },
    };
    for (const auto& c : cases)
        check(resolve_tool_path(roots, protected_dirs, c.text, c.allow_missing), c.expect, c.name);

    // Once ".cache/zelvo" exists, the path that would be created under it is matched against the
    // protected list and refused.
    fs::create_directories(base / "home/.cache/zelvo");
    check(resolve_tool_path(roots, protected_dirs, ".cache/zelvo/not-yet", true), { .error = refused },
        "creating the protected folder");
}

// The missing tail "a/b" is kept while the nearest existing ancestor "link" is resolved to "real".
// A relative path with no existing ancestor comes back unchanged, and the order of entries is
// kept.
TEST(PathGuard, CanonicalisesProtectedFoldersThroughTheirNearestAncestor)
{
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "real");
    fs::create_directory_symlink(base / "real", base / "link");
    const auto canonical = canonicalize_protected_paths({ base / "link/a/b", base / "real", "relative/missing" });
    EXPECT_EQ(canonical, (std::vector<fs::path> { base / "real/a/b", base / "real", "relative/missing" }));
}

// Keys fold case fully, so "ß" and "STRASSE" both become "strasse" and ligatures expand. Invalid
// UTF-8 becomes U+FFFD, and "/System/Volumes/Data" is dropped only as whole leading components.
TEST(PathGuard, ComparisonKeys)
{
    struct Case {
        const char* name;
        fs::path path;
        std::string key;
    };
    const Case cases[] = {
        { "ASCII lower-cased", "/Home/ME/Zelvo", "/home/me/zelvo" },
        { "sharp s expanded", "/data/straße", "/data/strasse" },
        { "capital sharp s", "/data/STRASSE", "/data/strasse" },
        { "long s and ligatures", "/\u017f/\ufb01le/\ufb03/\ufb06", "/s/file/ffi/st" },
        { "non-Latin letters", "/Σοφία/ÄÖÜ", "/σοφία/äöü" },
        { "invalid UTF-8 replaced", "/a\xff", "/a\ufffd" },
        { "the data volume prefix", "/System/Volumes/Data/Users/x", "/users/x" },
        { "the data volume alone", "/System/Volumes/Data", "/" },
        { "the prefix only as whole components", "/system/volumes/database", "/system/volumes/database" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_comparison_key(c.path), c.key) << c.name;
    // Protection compares keys, so "/data/STRASSE" covers "/data/straße/file", while "/data/app"
    // does not cover "/data/app2" because matching is by component.
    EXPECT_TRUE(is_protected_path({ "/data/STRASSE" }, "/data/straße/file"));
    EXPECT_FALSE(is_protected_path({ "/data/app" }, "/data/app2/file"));
}

TEST_F(GuardTree, RootTextsAreCanonicalWhereTheyCanBe)
{
    fs::create_directory_symlink(root, base / "root-link");
    // Each root is canonicalised when it exists; a missing root falls back to its own text instead
    // of being dropped.
    EXPECT_EQ(allowed_root_texts({ base / "root-link", base / "deleted" }),
        (std::vector<std::string> { root.string(), (base / "deleted").string() }));
    // require_allowed_roots takes a count: zero yields the same error that resolution gives with
    // no roots.
    auto none = require_allowed_roots(0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), denied("no allowed directories configured"));
    EXPECT_TRUE(require_allowed_roots(1));
}

TEST_F(GuardTree, WhatWasOpenedIsCheckedAgain)
{
    // The guard answered a path inside the root; before the tool opens it, a folder on the way is swapped for a
    // link to outside. Opening with O_NOFOLLOW guards only the last component: the check of the opened
    // descriptor must catch the escape.
    const std::vector<fs::path> roots = { root };
    fs::create_directories(root / "work");
    write_test_file(root / "work/secret.txt", "inside");
    // Resolution happens before the swap, so answered names root/work/secret.txt.
    auto answered = resolve_tool_path(roots, {}, "work/secret.txt", false);
    ASSERT_TRUE(answered);
    // Renaming keeps the inside file reachable as work-old, and the new "work" link makes the
    // answered text lead to outside/secret.txt.
    fs::rename(root / "work", root / "work-old");
    fs::create_directory_symlink(base / "outside", root / "work");

    // O_NOFOLLOW applies only to "secret.txt", so the open succeeds through the swapped folder
    // link.
    int fd = ::open(answered->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    check(verify_opened(roots, {}, fd),
        { .error = denied("path outside allowed roots: " + (base / "outside/secret.txt").string()) }, "swapped folder");
    ::close(fd);

    // An unswapped path inside the root passes, and the path reported is where the descriptor
    // really points.
    fd = ::open((root / "work-old/secret.txt").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    check(verify_opened(roots, {}, fd), { .path = root / "work-old/secret.txt" }, "a file inside");
    ::close(fd);

    // verify_opened applies protected folders too, so a file inside a root can still be refused.
    const std::vector<fs::path> protected_dirs = { root / "work-old" };
    fd = ::open((root / "work-old/secret.txt").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    check(verify_opened(roots, protected_dirs, fd),
        { .error = denied("Zelvo's own settings and data are not available to tools") }, "a protected file");
    ::close(fd);
}

} // namespace
} // namespace zelvo::tools
