/*
 * These tests check remove_tree on trees built inside a fresh TempDir for each row. Each row
 * builds content under work, removes one target and checks three things: the target is gone, work
 * remains, and the two files in outside are unchanged. The link rows require that a link is
 * removed as an entry and never followed into outside. Two further tests cover names that must be
 * refused with an Io error and a chain of folders one level past kMaxRemoveDepth.
 */
#include "core/remove_tree.h"

#include "support/temp_dir.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

namespace fs = std::filesystem;
using zelvo::test::TempDir;
using zelvo::test::write_test_file;

// symlink_status does not follow links, so a dangling link still counts as an entry. The
// error_code overload reports a missing path as not_found instead of throwing.
bool exists_as_entry(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Each row builds a tree below "work" (and possibly a folder "outside" that must survive), names the entry to
// remove and what must be left afterwards.
TEST(RemoveTree, RemovesTheEntryAndNeverWhatALinkPointsTo)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& work, const fs::path& outside)> build;
        const char* target; // relative to work
    };
    const Case cases[] = {
        { "missing entry", [](auto&, auto&) {}, "absent" },
        { "missing parent", [](auto&, auto&) {}, "absent/child" },
        { "a file", [](auto& w, auto&) { write_test_file(w / "f", "x"); }, "f" },
        { "an empty folder", [](auto& w, auto&) { fs::create_directory(w / "d"); }, "d" },
        { "a nested tree",
            [](auto& w, auto&) {
                write_test_file(w / "d/a/b/c/file", "1");
                write_test_file(w / "d/a/other", "2");
                fs::create_directories(w / "d/empty/deeper");
            },
            "d" },
        { "a folder named with a trailing separator", [](auto& w, auto&) { write_test_file(w / "d/file", "1"); },
            "d/" },
        { "a folder holding a link to an outside folder",
            [](auto& w, auto& o) {
                write_test_file(w / "d/file", "1");
                // This link points at outside, which holds keep.txt and inner/deep.txt, and both
                // are checked after the removal.
                fs::create_directory_symlink(o, w / "d/link");
            },
            "d" },
        { "a folder holding a link to an outside file",
            [](auto& w, auto& o) {
                fs::create_directories(w / "d");
                fs::create_symlink(o / "keep.txt", w / "d/link");
            },
            "d" },
        { "the entry itself a link to an outside folder",
            [](auto& w, auto& o) { fs::create_directory_symlink(o, w / "link"); }, "link" },
        { "a dangling link", [](auto& w, auto&) { fs::create_symlink(w / "nowhere", w / "link"); }, "link" },
        { "a link inside a linked-to folder's copy",
            [](auto& w, auto& o) {
                fs::create_directories(w / "d/sub");
                // A folder link two levels down must be removed as an entry, not descended into.
                fs::create_directory_symlink(o, w / "d/sub/up");
                fs::create_symlink(o / "keep.txt", w / "d/sub/file-link");
            },
            "d" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto work = dir / "work";
        auto outside = dir / "outside";
        fs::create_directories(work);
        write_test_file(outside / "keep.txt", "keep");
        write_test_file(outside / "inner/deep.txt", "deep");
        c.build(work, outside);

        auto removed = remove_tree(work / c.target);
        ASSERT_TRUE(removed) << removed.error().text();
        // This check does not follow links, so a leftover link, even a dangling one, fails the
        // row.
        EXPECT_FALSE(exists_as_entry(work / fs::path(c.target).lexically_normal()));
        EXPECT_TRUE(fs::exists(work)) << "the parent must stay";
        EXPECT_EQ(zelvo::test::read_test_file(outside / "keep.txt"), "keep");
        EXPECT_EQ(zelvo::test::read_test_file(outside / "inner/deep.txt"), "deep");
    }
}

TEST(RemoveTree, RefusesNamesThatAreNoEntry)
{
    // The root, ".", ".." and the empty name are each expected to fail with ErrorKind::Io.
    for (const char* path : { "/", ".", "..", "" }) {
        SCOPED_TRACE(path);
        auto removed = remove_tree(path);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind(), ErrorKind::Io);
    }
}

TEST(RemoveTree, StopsAtTheDepthLimit)
{
    TempDir dir;
    auto deep = dir / "top";
    // The loop leaves kMaxRemoveDepth + 1 folders named d below top.
    for (int i = 0; i < kMaxRemoveDepth + 1; ++i)
        deep /= "d";
    fs::create_directories(deep);
    auto removed = remove_tree(dir / "top");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), "the folder tree is nested too deeply to remove");
    // The refused removal must leave top in place.
    EXPECT_TRUE(fs::exists(dir / "top"));

    // One level less is within the limit.
    fs::remove(deep);
    auto shallower = remove_tree(dir / "top");
    ASSERT_TRUE(shallower) << shallower.error().text();
    EXPECT_FALSE(fs::exists(dir / "top"));
}

} // namespace
} // namespace zelvo::core
