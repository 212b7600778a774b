/*
 * Tests remove_cached_skill and reset_skill_cache against a temporary folder. Removal must delete
 * one entry of any kind without following links out of it, and must report inspect or remove
 * failures with fixed texts. A reset empties the cache root only when the owner changes, and
 * records the new owner even when the clean-up fails. It also keeps last_cleanup_ok in step with
 * the latest clean-up and logs one warning for each clean-up that fails.
 */
#include "skills/skill_cache.h"

#include "core/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace zelvo::skills {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_test_file;

// The tests pass only texts they expect to validate, so value() always has an id to return.
account::AccountId id(std::string_view text)
{
    return account::validate_account_id(text).value();
}

// symlink_status does not follow a link, so a link counts as present even when its target is
// elsewhere; fs::exists would report on the target instead. The error_code overload keeps a
// failing lookup from throwing.
bool exists_as_entry(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

TEST(RemoveCachedSkill, RemovesOneEntryWithoutFollowingLinks)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& entry, const fs::path& outside)> build;
        const char* error; // nullptr: success and the entry is gone
    };
    // A null error means success and no entry left, even for "missing", so removing nothing is not
    // an error.
    const Case cases[] = {
        { "missing", [](auto&, auto&) {}, nullptr },
        { "a file", [](auto& e, auto&) { write_test_file(e, "x"); }, nullptr },
        { "a bundle tree", [](auto& e, auto&) { write_test_file(e / "a/b/run.sh", "x"); }, nullptr },
        { "a link to a folder outside", [](auto& e, auto& o) { fs::create_directory_symlink(o, e); }, nullptr },
        { "a tree holding a link outside",
            [](auto& e, auto& o) {
                fs::create_directories(e);
                // The link sits inside the removed tree, so removal must delete the link itself
                // and leave outside/keep.txt in place.
                fs::create_directory_symlink(o, e / "escape");
            },
            nullptr },
        { "below a file", [](auto& e, auto&) { write_test_file(e.parent_path(), "x"); },
            "Could not inspect cached skill" },
        { "too deep to remove",
            [](auto& e, auto&) {
                // This case expects a tree 200 levels deep to make removal fail with the remove
                // error, not the inspect one.
                auto deep = e;
                for (int i = 0; i < 200; ++i)
                    deep /= "d";
                fs::create_directories(deep);
            },
            "Could not remove cached skill" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto outside = dir / "outside";
        write_test_file(outside / "keep.txt", "keep");
        // Only this case puts the entry under dir/file, so that build can write a regular file
        // where the entry's parent folder should be.
        auto entry = std::string(c.name) == "below a file" ? dir / "file" / "entry" : dir / "entry";
        c.build(entry, outside);
        // A fresh TempDir per case keeps one case's leftovers from affecting the next.
        auto removed = remove_cached_skill(entry);
        if (c.error) {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().text(), c.error);
        } else {
            ASSERT_TRUE(removed) << removed.error().text();
            EXPECT_FALSE(exists_as_entry(entry));
        }
        // Checked in every case, failures included, to prove no removal went through a link into
        // outside.
        EXPECT_EQ(test::read_test_file(outside / "keep.txt"), "keep");
    }
}

TEST(ResetSkillCache, EmptiesTheCacheOnlyWhenTheOwnerChanges)
{
    TempDir dir;
    auto root = dir / "skill-runtime";
    SkillCache cache(root, id("A"), true);
    auto fill = [&] { write_test_file(root / "hash/bundle/run.sh", "x"); };

    fill();
    // Same owner to same owner: the bundle written by fill() must survive.
    reset_skill_cache(cache, id("A"));
    EXPECT_TRUE(fs::exists(root / "hash/bundle/run.sh")) << "the same owner keeps its bundles";

    // A to B removes the root entry itself, not just its contents.
    reset_skill_cache(cache, id("B"));
    EXPECT_FALSE(exists_as_entry(root));
    EXPECT_EQ(cache.owner(), id("B"));
    EXPECT_TRUE(cache.last_cleanup_ok());

    fill();
    // Going from an owner to none also counts as a change.
    reset_skill_cache(cache, std::nullopt);
    EXPECT_FALSE(exists_as_entry(root));
    EXPECT_EQ(cache.owner(), std::nullopt);

    fill();
    reset_skill_cache(cache, std::nullopt);
    EXPECT_TRUE(fs::exists(root)) << "none to none changes nothing";

    // A root that is a link goes as a link; its target is never emptied.
    fs::remove_all(root);
    write_test_file(dir / "elsewhere/keep.txt", "keep");
    fs::create_directory_symlink(dir / "elsewhere", root);
    // The root is now a link to a real folder, and the owner changes from none to C.
    reset_skill_cache(cache, id("C"));
    EXPECT_FALSE(exists_as_entry(root));
    EXPECT_EQ(test::read_test_file(dir / "elsewhere/keep.txt"), "keep");
}

TEST(ResetSkillCache, RecordsAndLogsAFailedCleanUp)
{
    TempDir dir;
    test::LogCapture log;

    auto root = dir / "skill-runtime";
    // The same 200-level tree that makes removal fail also makes the reset's clean-up fail.
    auto deep = root;
    for (int i = 0; i < 200; ++i)
        deep /= "d";
    fs::create_directories(deep);
    SkillCache cache(root, std::nullopt, true);
    reset_skill_cache(cache, id("A"));
    EXPECT_FALSE(cache.last_cleanup_ok());
    EXPECT_EQ(cache.owner(), id("A")) << "the new owner is recorded all the same";

    // The next reset that empties the folder makes the cache usable again.
    fs::remove_all(root);
    reset_skill_cache(cache, id("B"));
    EXPECT_TRUE(cache.last_cleanup_ok());

    // Logged once, for the clean-up that failed.
    EXPECT_EQ(log.records_of("zelvo_lib::skills"),
        (std::vector<test::CapturedRecord> {
            { log::Level::Warn, "zelvo_lib::skills", "Could not clear skill runtime cache" } }));
}

} // namespace
} // namespace zelvo::skills
