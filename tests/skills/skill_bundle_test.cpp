/*
 * Tests of the skill bundle cache. They cover which relative paths a bundle may hold and how a
 * sync publishes a skill's files into a fresh folder under the account's folder. They also cover
 * when old folders are removed, which inputs and accounts are refused, and how retain_skills and a
 * retired CachedBundle clean up. CacheFixture supplies the cache, the active account and the
 * folders, and f.sync and f.bundle go through it. Each test that touches the cache builds its own
 * fixture, so rows never share one.
 */
#include "skills/skill_bundle.h"

#include "skill_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>

namespace zelvo::skills {
namespace {

namespace fs = std::filesystem;
using testing::CacheFixture;
using testing::file;

// lstat reports a link's own mode. The mask keeps the permission, setuid, setgid and sticky bits
// and drops the file type, so a compare with 0700 means exactly that.
mode_t mode_of(const fs::path& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(SkillPath, FollowsTheBundlePathRules)
{
    struct Case {
        std::string path;
        bool valid;
    };
    // Rejected are an empty path, more than 1024 characters, and a leading or trailing slash. Also
    // rejected are empty, "." or ".." components, a trailing dot or space, a drive prefix, a
    // backslash, wildcards and control characters, including C1 and DEL. Reserved device names are
    // rejected in any case, with an extension, in a subfolder or with a superscript digit, as is a
    // byte that is not valid UTF-8. Near misses such as COM10, nul_, LPT0.txt and console stay
    // valid.
    const Case cases[] = {
        { .path = "run.py", .valid = true },
        { .path = "scripts/lib/util.py", .valid = true },
        { .path = "console", .valid = true },
        { .path = "COM10", .valid = true },
        { .path = "nul_", .valid = true },
        { .path = "LPT0.txt", .valid = true },
        { .path = ".hidden", .valid = true },
        { .path = "caf\u00e9/na\u00efve.md", .valid = true },
        { .path = std::string(1024, 'a'), .valid = true },
        { .path = "", .valid = false },
        { .path = std::string(1025, 'a'), .valid = false },
        { .path = "/a", .valid = false },
        { .path = "a/", .valid = false },
        { .path = "a//b", .valid = false },
        { .path = "./a", .valid = false },
        { .path = "a/../b", .valid = false },
        { .path = "..", .valid = false },
        { .path = "a.", .valid = false },
        { .path = "a ", .valid = false },
        { .path = "C:/x", .valid = false },
        { .path = "a\\b", .valid = false },
        { .path = "a*b", .valid = false },
        { .path = "a?", .valid = false },
        { .path = "tab\there", .valid = false },
        { .path = "c1\u0085control", .valid = false },
        { .path = "del\x7f", .valid = false },
        { .path = "nul.txt", .valid = false },
        { .path = "con.txt", .valid = false },
        { .path = "Aux", .valid = false },
        { .path = "dir/com1.log", .valid = false },
        { .path = "LPT\u00b2", .valid = false },
        { .path = "com\u00b9", .valid = false },
        { .path = "bad\xff", .valid = false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_skill_path(c.path), c.valid) << c.path;
}

TEST(SkillSync, PublishesABundleInAFreshFolderOfItsOwnersFolder)
{
    CacheFixture f;
    // One file sits two folders deep, so nested folders are created and checked too.
    ASSERT_TRUE(f.sync("skill-1", "r1", { file("run.py", "print(1)\n"), file("lib/util/helpers.py", "x = 1\n") }));

    auto bundle = f.bundle("skill-1");
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->revision, "r1");
    EXPECT_EQ(bundle->root, f.root);
    EXPECT_EQ(bundle->dir.parent_path(), f.account_dir());
    // The folder name is the skill's hash name, a dash and a lower-case version-4 UUID, so each
    // publish gets a new folder.
    const std::regex name(
        skill_hash_name("skill-1") + "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(bundle->dir.filename().string(), name)) << bundle->dir;
    // The account folder holds only the published folder, so no staging folder is left behind.
    EXPECT_EQ(f.account_entries(), std::vector<std::string> { bundle->dir.filename().string() }) << "no staging left";

    EXPECT_EQ(test::read_test_file(bundle->dir / "run.py"), "print(1)\n");
    EXPECT_EQ(test::read_test_file(bundle->dir / "lib/util/helpers.py"), "x = 1\n");
    // The file is 0600, and every folder from the root down to the deepest one is 0700.
    EXPECT_EQ(mode_of(bundle->dir / "run.py"), 0600u);
    for (const fs::path& folder :
        { f.root, f.account_dir(), bundle->dir, bundle->dir / "lib", bundle->dir / "lib/util" })
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

TEST(SkillSync, TheCachedRevisionAnswersWithoutTouchingTheDisk)
{
    CacheFixture f;
    ASSERT_TRUE(f.sync("skill-1", "", { file("a.sh", "echo a") }));
    // `before` is kept, and the equality below shows that the very same cached object comes back.
    auto before = f.bundle("skill-1");
    // Neither checked nor written: an empty list and a bad file pass for the cached revision.
    EXPECT_TRUE(f.sync("skill-1", "", {}));
    EXPECT_TRUE(f.sync("skill-1", "", { file("../x", "y") }));
    EXPECT_EQ(f.bundle("skill-1"), before);
    EXPECT_EQ(f.account_entries().size(), 1u);
}

TEST(SkillSync, ANewRevisionReplacesTheOldFolderOnceNobodyHoldsIt)
{
    CacheFixture f;
    ASSERT_TRUE(f.sync("skill-1", "r1", { file("a.sh", "echo 1") }));
    // Holding the bundle object keeps its folder, so the old revision stays readable after r2 is
    // published.
    auto held = f.bundle("skill-1");
    const fs::path first = held->dir;

    ASSERT_TRUE(f.sync("skill-1", "r2", { file("a.sh", "echo 2") }));
    const fs::path second = f.bundle("skill-1")->dir;
    EXPECT_NE(second, first);
    EXPECT_EQ(test::read_test_file(first / "a.sh"), "echo 1") << "a running script still holds the old bundle";

    // Dropping the last holder removes the old folder.
    held.reset();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(test::read_test_file(second / "a.sh"), "echo 2");

    // Without a holder the old folder goes with the sync.
    ASSERT_TRUE(f.sync("skill-1", "r3", { file("a.sh", "echo 3") }));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(f.account_entries().size(), 1u);
}

TEST(SkillSync, RefusesWhatBreaksTheLimitsAndLeavesTheCachedRevision)
{
    // A file of exactly kMaxFileBytes is the largest one accepted.
    const std::string five_mib(kMaxFileBytes, 'x');
    std::vector<CacheFile> too_many;
    for (int i = 0; i < 202; ++i)
        too_many.push_back(file("f" + std::to_string(i), "x"));
    // 201 of the 202 files: the largest accepted count, one below the refused one.
    std::vector<CacheFile> most(too_many.begin(), too_many.begin() + 201);
    std::vector<CacheFile> seven_large;
    for (int i = 0; i < 7; ++i)
        seven_large.push_back(file("big" + std::to_string(i), five_mib));
    // 6,990,508 characters that decode to one byte more than the limit.
    const CacheFile over_by_one { "big", core::base64_encode(five_mib + "x") };
    ASSERT_EQ(over_by_one.data.size(), kMaxFileBase64Chars);

    struct Case {
        const char* name;
        std::string skill_id = "skill-1";
        std::string revision = "r2";
        std::vector<CacheFile> files;
        const char* error; // nullptr: accepted
    };
    // Each row checks one limit from both sides where it can. The counts are 201 and 202 files,
    // and the ids are 128 and 129 bytes. For size, a single file of exactly kMaxFileBytes is
    // accepted but one byte more is refused, and seven such files are refused as a bundle. The
    // base64 text must be canonical, and paths may not clash when compared without case, including
    // Unicode lower-casing.
    const Case cases[] = {
        { .name = "201 files", .files = most, .error = nullptr },
        { .name = "202 files", .files = too_many, .error = "Invalid skill file count" },
        { .name = "no file", .files = {}, .error = "Invalid skill file count" },
        { .name = "empty skill id", .skill_id = "", .files = { file("a", "") }, .error = "Invalid skill cache entry" },
        { .name = "skill id of 129 bytes",
            .skill_id = std::string(129, 's'),
            .files = { file("a", "") },
            .error = "Invalid skill cache entry" },
        { .name = "skill id of 128 bytes",
            .skill_id = std::string(128, 's'),
            .files = { file("a", "") },
            .error = nullptr },
        { .name = "revision of 129 bytes",
            .revision = std::string(129, 'r'),
            .files = { file("a", "") },
            .error = "Invalid skill cache entry" },
        { .name = "bad path", .files = { file("ok", ""), file("a/../b", "") }, .error = "Invalid skill file path" },
        { .name = "same path in another case",
            .files = { file("README.md", ""), file("readme.md", "") },
            .error = "Duplicate skill file path" },
        { .name = "same path under Unicode lower-casing",
            .files = { file("\u00c9t\u00e9.md", ""), file("\u00e9t\u00e9.md", "") },
            .error = "Duplicate skill file path" },
        { .name = "folder spelt two ways",
            .files = { file("docs/a.md", ""), file("Docs/b.md", "") },
            .error = "Conflicting skill paths" },
        { .name = "a file and a folder of one name",
            .files = { file("lib", ""), file("lib/x.py", "") },
            .error = "Conflicting skill paths" },
        { .name = "a file and a folder differing in case",
            .files = { file("Docs", ""), file("docs/readme.md", "") },
            .error = "Conflicting skill paths" },
        { .name = "text too long",
            .files = { { "a", std::string(kMaxFileBase64Chars + 4, 'A') } },
            .error = "Skill file exceeds runtime size limit" },
        { .name = "wrong padding", .files = { { "a", "YQ=" } }, .error = "Invalid skill file data" },
        { .name = "non-zero trailing bits", .files = { { "a", "YR==" } }, .error = "Invalid skill file data" },
        { .name = "outside the alphabet", .files = { { "a", "YW-j" } }, .error = "Invalid skill file data" },
        { .name = "one byte over 5 MiB", .files = { over_by_one }, .error = "Skill bundle exceeds runtime size limit" },
        { .name = "exactly 5 MiB", .files = { file("big", five_mib) }, .error = nullptr },
        { .name = "seven files of 5 MiB", .files = seven_large, .error = "Skill bundle exceeds runtime size limit" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CacheFixture f;
        // Every row starts from a cached r1 of skill-1, so a refused sync can be checked to leave
        // that folder and nothing else.
        ASSERT_TRUE(f.sync("skill-1", "r1", { file("kept.sh", "echo kept") }));
        const fs::path kept = f.bundle("skill-1")->dir;
        auto synced = f.sync(c.skill_id, c.revision, c.files);
        if (c.error) {
            ASSERT_FALSE(synced);
            EXPECT_EQ(synced.error().text(), c.error);
            EXPECT_EQ(f.bundle("skill-1")->dir, kept);
            EXPECT_EQ(f.account_entries(), std::vector<std::string> { kept.filename().string() });
        } else {
            ASSERT_TRUE(synced) << synced.error().text();
            EXPECT_EQ(f.bundle(c.skill_id)->revision, c.revision);
            // An accepted row either replaces skill-1's folder or, for the 128-byte id, adds a
            // second skill beside it.
            EXPECT_EQ(f.account_entries().size(), c.skill_id == "skill-1" ? 1u : 2u);
        }
    }
}

TEST(SkillSync, AcceptsOnlyTheOwnerWhileItIsActive)
{
    struct Case {
        const char* name;
        std::optional<std::string> owner;
        std::optional<std::string> active;
        bool usable;
        const char* error;
    };
    const Case cases[] = {
        { .name = "owner and active", .owner = "user-1", .active = "user-1", .usable = true, .error = nullptr },
        { .name = "no owner",
            .owner = {},
            .active = "user-1",
            .usable = true,
            .error = "Skill cache account does not match the active account" },
        { .name = "no active account",
            .owner = "user-1",
            .active = {},
            .usable = true,
            .error = "Skill cache account does not match the active account" },
        { .name = "another owner",
            .owner = "user-2",
            .active = "user-1",
            .usable = true,
            .error = "Skill cache account does not match the active account" },
        { .name = "another active account",
            .owner = "user-1",
            .active = "user-2",
            .usable = true,
            .error = "Skill cache account does not match the active account" },
        { .name = "failed clean-up",
            .owner = "user-1",
            .active = "user-1",
            .usable = false,
            .error = "Skill runtime cache is unavailable" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CacheFixture f;
        // The cache's owner and clean-up flag are set directly, and the active account is
        // switched, before each sync.
        f.cache.with([&](SkillCache::Contents& contents) {
            contents.owner = c.owner ? std::optional(testing::id(*c.owner)) : std::nullopt;
            contents.last_cleanup_ok = c.usable;
        });
        account::switch_active_account(f.active, c.active ? std::optional(testing::id(*c.active)) : std::nullopt);
        auto synced = f.sync("skill-1", "r1", { file("a.sh", "") });
        // retain_skills is asked for user-1 with an empty list and must fail with the same error
        // as the sync.
        auto retained = retain_skills(f.cache, f.active, testing::id("user-1"), {});
        if (c.error) {
            EXPECT_EQ(synced.error().text(), c.error);
            EXPECT_EQ(retained.error().text(), c.error);
            // A refused sync or retain writes nothing; not even the root folder is created.
            EXPECT_FALSE(fs::exists(f.root)) << "nothing written";
        } else {
            EXPECT_TRUE(synced);
            EXPECT_TRUE(retained);
        }
    }
}

TEST(SkillSync, RefusesARuntimeFolderThatIsALink)
{
    for (const char* which : { "root", "account folder" }) {
        SCOPED_TRACE(which);
        CacheFixture f;
        const fs::path elsewhere = f.dir / "elsewhere";
        fs::create_directories(elsewhere);
        // Either the root itself, or the account folder under a real root, is a link to another
        // folder.
        if (std::string(which) == "root") {
            fs::create_directory_symlink(elsewhere, f.root);
        } else {
            fs::create_directories(f.root);
            fs::create_directory_symlink(elsewhere, f.account_dir());
        }
        auto synced = f.sync("skill-1", "r1", { file("a.sh", "") });
        ASSERT_FALSE(synced);
        EXPECT_EQ(synced.error().text(), "Skill runtime directory must not be a link");
        // Nothing was written through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

TEST(SkillRetain, DropsEverySkillNotListed)
{
    CacheFixture f;
    for (const char* skill : { "a", "b", "c" })
        ASSERT_TRUE(f.sync(skill, "r1", { file("run.sh", skill) }));
    const fs::path b_dir = f.bundle("b")->dir;

    // Duplicate ids and an id that was never synced are accepted in the list. Only b, which is not
    // listed, is dropped and its folder removed.
    ASSERT_TRUE(retain_skills(f.cache, f.active, testing::id("user-1"), { { "a" }, { "a" }, { "c" }, { "unknown" } }));
    EXPECT_NE(f.bundle("a"), nullptr);
    EXPECT_EQ(f.bundle("b"), nullptr);
    EXPECT_FALSE(fs::exists(b_dir));
    EXPECT_NE(f.bundle("c"), nullptr);

    // An empty list drops every skill of the account.
    ASSERT_TRUE(retain_skills(f.cache, f.active, testing::id("user-1"), {}));
    EXPECT_EQ(f.bundle("a"), nullptr);
    EXPECT_EQ(f.bundle("c"), nullptr);
    EXPECT_TRUE(f.account_entries().empty());
}

TEST(RetireCachedBundle, RemovesOnlyAFolderTwoLevelsBelowTheRoot)
{
    CacheFixture f;
    test::LogCapture log;
    {
        // The cache was emptied meanwhile: nothing to do, nothing logged.
        CachedBundle gone("r", f.root / "account" / "bundle", f.root);
    }
    // Nothing is logged when the folder is already gone.
    EXPECT_TRUE(log.records_of("zelvo_lib::skills").empty());

    // A folder that is not where a bundle lives is left alone, with a warning.
    const fs::path stray = f.dir / "stray" / "bundle";
    test::write_test_file(stray / "keep.txt", "keep");
    {
        // `stray` lies under f.dir rather than two levels below f.root, so it is kept and one
        // warning is logged.
        CachedBundle outside("r", stray, f.root);
    }
    EXPECT_EQ(test::read_test_file(stray / "keep.txt"), "keep");
    EXPECT_EQ(log.records_of("zelvo_lib::skills"),
        (std::vector<test::CapturedRecord> {
            { log::Level::Warn, "zelvo_lib::skills", "Could not remove retired skill bundle" } }));

    // A bundle folder in place goes; a link in it is removed, never followed.
    const fs::path bundle_dir = f.root / "account" / "bundle";
    fs::create_directories(bundle_dir);
    // A link inside the bundle points at stray's parent folder. Removing the bundle must delete
    // the link and leave keep.txt in place.
    fs::create_directory_symlink(f.dir / "stray", bundle_dir / "escape");
    {
        CachedBundle retired("r", bundle_dir, f.root);
    }
    EXPECT_FALSE(fs::exists(bundle_dir));
    EXPECT_EQ(test::read_test_file(stray / "keep.txt"), "keep");
}

} // namespace
} // namespace zelvo::skills
