/*
 * Tests the file helpers on real files in a temporary folder: bounded reads that tell a missing
 * file from an unreadable one, whole-file writes made through a temporary file renamed over the
 * target, sweeps that remove what killed writes and replacements left, and FileReplacement, which
 * lets an outside writer fill a file in a private folder before it replaces the destination.
 * Failures are caused for real, through permissions, a file size limit, a forked child that exits
 * without cleanup, and concurrent threads. Most tests end by listing the folder, so no temporary
 * file may be left behind.
 */
#include "core/files.h"

#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using zelvo::ErrorKind;
using zelvo::test::entries;
using zelvo::test::read_test_file;
using zelvo::test::run_killed_at_file_size_limit;
using zelvo::test::TempDir;
using zelvo::test::write_test_file;
namespace core = zelvo::core;
namespace fs = std::filesystem;

TEST(Files, ReadFileIfExistsTellsMissingFromPresentFromUnreadable)
{
    TempDir dir;
    // The explicit length 13 keeps the NUL and the 0xFF byte, so the read must return the bytes
    // unchanged.
    write_test_file(dir / "present", std::string("line\n\0binary\xFF", 13));
    write_test_file(dir / "empty", "");
    write_test_file(dir / "plain", "x");
    fs::create_directory(dir / "folder");

    struct Case {
        const char* name;
        fs::path path;
        std::optional<std::string> content; // nullopt: missing
        std::optional<std::string> error; // set: an Io error with this text
    };
    // Only a missing file or a missing or non-folder parent is absent (nullopt); a directory
    // exists but cannot be read as a file, so it is an error.
    const Case cases[] = {
        { "present, bytes kept exactly", dir / "present", std::string("line\n\0binary\xFF", 13), {} },
        { "empty file is present", dir / "empty", std::string(), {} },
        { "missing file", dir / "absent", std::nullopt, {} },
        { "missing parent folder", dir / "no-such-folder" / "file", std::nullopt, {} },
        { "parent is a file (ENOTDIR)", dir / "plain" / "file", std::nullopt, {} },
        { "a directory is an error", dir / "folder", std::nullopt, "Is a directory" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = core::read_file_if_exists(c.path);
        if (c.error) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().kind(), ErrorKind::Io);
            EXPECT_EQ(read.error().text(), *c.error);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().text();
        // A present file compares as an engaged optional, a missing one as nullopt.
        EXPECT_EQ(*read, c.content);
    }
}

// Only regular files within the bound are read: nothing else can block the reader or fill its memory.
TEST(Files, ReadsOnlyRegularFilesWithinTheirBound)
{
    TempDir dir;
    write_test_file(dir / "at-bound", std::string(100, 'a'));
    write_test_file(dir / "over-bound", std::string(101, 'a'));
    write_test_file(dir / "huge", "");
    // 64 << 30 is 64 GiB; resize_file grows the file without storing data, so the size alone must
    // make the read refuse it.
    fs::resize_file(dir / "huge", std::uintmax_t(64) << 30); // sparse: nothing is stored
    // A FIFO with no writer: a read that waited for one would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The link leads to /dev/zero, which never ends; it is refused as not regular rather than read
    // up to the bound.
    fs::create_symlink("/dev/zero", dir / "endless");

    struct Case {
        const char* name;
        fs::path path;
        std::uint64_t bound;
        std::optional<std::string> error; // unset: read whole
    };
    const Case cases[] = {
        { "exactly at the bound", dir / "at-bound", 100, {} },
        { "one byte over the bound", dir / "over-bound", 100, "file too large" },
        { "a sparse file of 64 GiB, default bound", dir / "huge", core::kMaxReadBytes, "file too large" },
        { "a FIFO without a writer", dir / "fifo", core::kMaxReadBytes, "not a regular file" },
        { "a link to a device", dir / "endless", core::kMaxReadBytes, "not a regular file" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = core::read_file(c.path, c.bound);
        auto if_exists = core::read_file_if_exists(c.path, c.bound);
        if (!c.error) {
            ASSERT_TRUE(read.has_value()) << read.error().text();
            // The one success case holds exactly its bound of bytes.
            EXPECT_EQ(read->size(), c.bound);
            EXPECT_EQ(if_exists.value(), *read);
            continue;
        }
        ASSERT_FALSE(read.has_value());
        ASSERT_FALSE(if_exists.has_value());
        EXPECT_EQ(read.error().kind(), ErrorKind::Io);
        EXPECT_EQ(read.error().text(), *c.error);
        // Both readers refuse with the same Error, so read_file_if_exists reports a refused file
        // rather than calling it missing.
        EXPECT_EQ(if_exists.error(), read.error());
        // is_file_too_large singles out the size refusal among Io errors.
        EXPECT_EQ(core::is_file_too_large(read.error()), *c.error == "file too large");
    }
}

TEST(Files, ReadFileReportsTheSystemsText)
{
    TempDir dir;
    write_test_file(dir / "a", "content");
    EXPECT_EQ(core::read_file(dir / "a").value(), "content");

    auto missing = core::read_file(dir / "b");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    // Error texts are the system's messages for errno, here ENOENT.
    EXPECT_EQ(missing.error().text(), "No such file or directory");
}

TEST(Files, AtomicWriteReplacesTheWholeFileAndLeavesNoTemporary)
{
    TempDir dir;
    auto target = dir / "settings.json";
    // 10000 bytes first, so the shorter writes after it would show any leftover tail.
    ASSERT_TRUE(core::write_file_atomically(target, std::string(10000, 'a')).has_value());
    EXPECT_EQ(read_test_file(target), std::string(10000, 'a'));

    // A shorter write must not leave the tail of the longer one.
    ASSERT_TRUE(core::write_file_atomically(target, "{}").has_value());
    EXPECT_EQ(read_test_file(target), "{}");
    ASSERT_TRUE(core::write_whole_file(target, "[]").has_value());
    EXPECT_EQ(read_test_file(target), "[]");
    ASSERT_TRUE(core::write_file_atomically(target, "").has_value());
    EXPECT_EQ(read_test_file(target), "");
    // Only the target remains: no temporary file survives a successful write.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "settings.json" });
}

TEST(Files, AtomicWriteAppliesModeThroughTheUmask)
{
    TempDir dir;
    // umask is process-wide; it is set around each write and restored before the modes are
    // checked.
    mode_t old_umask = ::umask(022);
    ASSERT_TRUE(
        core::write_file_atomically(dir / "secret", "s", fs::perms::owner_read | fs::perms::owner_write).has_value());
    ASSERT_TRUE(core::write_file_atomically(dir / "default", "d").has_value());
    ::umask(077);
    ASSERT_TRUE(core::write_file_atomically(dir / "masked", "m").has_value());
    ::umask(old_umask);

    EXPECT_EQ(fs::status(dir / "secret").permissions(), fs::perms(0600));
    // With no mode given the file gets 0666 through the umask: 0666 & ~022 = 0644, and under umask
    // 077, 0600; the 0600 asked for is kept under 022.
    EXPECT_EQ(fs::status(dir / "default").permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(dir / "masked").permissions(), fs::perms(0600));
    // Replacing a file gives it the new mode, not the old one's.
    ASSERT_TRUE(core::write_file_atomically(dir / "default", "d", fs::perms(0600)).has_value());
    // The new file replaces the old by rename, so it takes the mode asked for now.
    EXPECT_EQ(fs::status(dir / "default").permissions(), fs::perms(0600));
}

TEST(Files, AtomicWriteIntoMissingFolderFailsCleanly)
{
    TempDir dir;
    auto result = core::write_file_atomically(dir / "missing" / "file", "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    EXPECT_EQ(result.error().text(), "No such file or directory");
    // A failure before anything is written leaves no temporary file.
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(Files, AtomicWriteIntoUnwritableFolderKeepsTheOldFile)
{
    TempDir dir;
    auto folder = dir / "locked";
    write_test_file(folder / "file", "old");
    // 0555 takes away write permission, so no temporary file can be made in the folder.
    fs::permissions(folder, fs::perms(0555));
    // Root passes the folder's mode check, so the write cannot be made to fail this way.
    if (::access(folder.c_str(), W_OK) == 0)
        GTEST_SKIP() << "the folder stays writable for this user (running as root)";

    auto result = core::write_file_atomically(folder / "file", "new");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Permission denied");
    // The old file and the listing stay as they were.
    EXPECT_EQ(read_test_file(folder / "file"), "old");
    EXPECT_EQ(entries(folder), std::vector<std::string> { "file" });
}

TEST(Files, AtomicWriteThatFailsMidwayKeepsTheOldFileAndRemovesTheTemporary)
{
    // A file size limit makes the kernel accept a short first write and refuse the rest with EFBIG: a real
    // failure in the middle of writing that also holds for root.
    TempDir dir;
    auto target = dir / "file";
    write_test_file(target, "old content");

    // Going past RLIMIT_FSIZE sends SIGXFSZ, which would end the test process; ignored, the write
    // gets EFBIG instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // A 4096-byte limit against a 100000-byte write: the kernel takes the first part and refuses
    // the rest.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = core::write_file_atomically(target, std::string(100000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    EXPECT_EQ(result.error().text(), "File too large");
    EXPECT_EQ(read_test_file(target), "old content");
    // The temporary that took the short write is gone, and the target keeps its old content.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "file" });
}

TEST(Files, AtomicWriteOverAFolderFailsAndRemovesTheTemporary)
{
    TempDir dir;
    write_test_file(dir / "target" / "inside", "kept");
    // The rename onto a non-empty folder fails with EISDIR; the folder and its content survive and
    // the temporary is removed.
    auto result = core::write_file_atomically(dir / "target", "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Is a directory");
    EXPECT_EQ(read_test_file(dir / "target" / "inside"), "kept");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "target" });
}

TEST(Files, AtomicWriteViaANamedTemporaryNeverTakesAnExistingFile)
{
    TempDir dir;
    auto target = dir / "schedules.json";
    // The caller names the temporary file, in the target's folder, instead of a random name.
    ASSERT_TRUE(core::write_file_atomically_via(target, ".schedules-1.tmp", "first").has_value());
    EXPECT_EQ(read_test_file(target), "first");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "schedules.json" });

    // A file (or a link an attacker left) under the temporary name is neither written through nor removed.
    write_test_file(dir / ".schedules-2.tmp", "someone else's");
    // An existing file under that name makes the write fail with EEXIST; neither it nor the target
    // changes.
    auto taken = core::write_file_atomically_via(target, ".schedules-2.tmp", "second");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().text(), "File exists");
    EXPECT_EQ(read_test_file(dir / ".schedules-2.tmp"), "someone else's");
    EXPECT_EQ(read_test_file(target), "first");

    // A failed rename (the target is a folder) removes the temporary file and keeps the folder.
    write_test_file(dir / "folder" / "inside", "kept");
    auto over_folder = core::write_file_atomically_via(dir / "folder", ".folder-3.tmp", "x");
    ASSERT_FALSE(over_folder.has_value());
    EXPECT_EQ(over_folder.error().text(), "Is a directory");
    EXPECT_EQ(read_test_file(dir / "folder" / "inside"), "kept");
    // As with a random name, a failed rename removes the caller-named temporary.
    EXPECT_FALSE(fs::exists(dir / ".folder-3.tmp"));

    // A temporary name with a path part fails, and nothing appears in the folder above.
    EXPECT_FALSE(core::write_file_atomically_via(target, "../escape.tmp", "x").has_value());
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.tmp"));
}

TEST(Files, ConcurrentWritersEachLeaveAWholeFile)
{
    TempDir dir;
    auto target = dir / "shared";
    // Six threads each write their own content 25 times to one target.
    constexpr int writers = 6;
    constexpr int rounds = 25;
    std::vector<std::string> contents;
    for (int i = 0; i < writers; ++i)
        contents.push_back(std::string(static_cast<std::size_t>(5000 + i * 997), static_cast<char>('a' + i)));

    std::vector<std::thread> threads;
    std::vector<int> failures(writers, 0);
    for (int i = 0; i < writers; ++i) {
        // Each thread counts failures in its own element, so the vector needs no lock.
        threads.emplace_back([&, i] {
            for (int round = 0; round < rounds; ++round)
                if (!core::write_file_atomically(target, contents[static_cast<std::size_t>(i)]))
                    ++failures[static_cast<std::size_t>(i)];
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(failures, std::vector<int>(writers, 0));
    auto final_content = read_test_file(target);
    // The final file must be one writer's content whole, whichever rename came last.
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end())
        << "torn or mixed content of " << final_content.size() << " bytes";
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "shared" });
}

TEST(Files, AtomicWriteOfALongestFileName)
{
    // The temporary name adds a dot, a random part and ".tmp"; it must still fit the file system's limit.
    TempDir dir;
    std::string name(255, 'n');
    // A name of 255 bytes must still be written and leave only itself in the folder.
    ASSERT_TRUE(core::write_file_atomically(dir / name, "long").has_value());
    EXPECT_EQ(read_test_file(dir / name), "long");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { name });
}

// The bound a writer checks before it writes a file that a reader with that bound must read back.
TEST(Files, RequireReadableSizeRefusesWhatTheReaderWouldRefuse)
{
    // 16 * 1024 * 1024 = 16777216 bytes is exactly the bound and passes; one more byte is refused,
    // with a text giving the name and both numbers.
    EXPECT_TRUE(core::require_readable_size("state.json", 16 * 1024 * 1024).has_value());
    auto refused = core::require_readable_size("state.json", 16 * 1024 * 1024 + 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
    EXPECT_EQ(refused.error().text(),
        "state.json would hold 16777217 bytes, more than the 16777216 bytes the program reads back; the file was "
        "not changed");
    // The third argument sets the bound: 11 bytes against 10 is refused.
    EXPECT_FALSE(core::require_readable_size("small", 11, 10).has_value());
}

TEST(Files, TheFormOfAnAtomicWritesTemporaryFile)
{
    struct Case {
        const char* name;
        bool temporary;
    };
    // The accepted form is a leading dot, a non-empty name, a dot, six letters or digits and
    // ".tmp"; each refused case breaks one part of that.
    const Case cases[] = {
        { ".settings.json.aB3xY9.tmp", true },
        { ".a.000000.tmp", true },
        { ".mcp_servers.json.Zz9Zz9.tmp", true },
        { "settings.json.aB3xY9.tmp", false }, // no leading dot
        { ".settings.json.aB3xY.tmp", false }, // five characters
        { ".settings.json.aB-xY9.tmp", false },
        { ".settings.json-aB3xY9.tmp", false },
        { ".settings.json.aB3xY9.tmp~", false },
        { "..aB3xY9.tmp", false }, // no name before the random part
        { "notes.tmp", false },
        { ".schedules-0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.tmp", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::is_atomic_write_temporary(c.name), c.temporary) << c.name;
}

// The sweep of a start: the temporary file of a write that was killed goes, one that a running write holds
// stays, and nothing but the writers' own files is looked at, nor anything behind a link.
TEST(Files, TheSweepRemovesOnlyAbandonedTemporaries)
{
    TempDir dir;
    const fs::path root = dir / "data";
    fs::create_directories(root / "accounts" / "a1");
    fs::create_directories(dir / "outside");

    // A real write killed half way.
    run_killed_at_file_size_limit([&] {
        (void)core::write_file_atomically(root / "accounts" / "a1" / "state.json", std::string(64 * 1024, 's'));
    });
    // The helper runs the write in a process killed at a file size limit; a fatal failure inside
    // it stops the test here.
    ASSERT_FALSE(HasFatalFailure());
    const auto abandoned = entries(root / "accounts" / "a1");
    // The killed write left exactly one file, its temporary, and no target.
    ASSERT_EQ(abandoned.size(), 1u);
    ASSERT_TRUE(core::is_atomic_write_temporary(abandoned[0])) << abandoned[0];

    // A write still running elsewhere holds its file locked through its own open file.
    write_test_file(root / ".settings.json.Held01.tmp", "half");
    const int holder = ::open((root / ".settings.json.Held01.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // An exclusive flock stands for a write still in progress; the sweep must leave that file.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    // Names that break the temporary form, and an ordinary file, are not the sweep's to touch.
    const std::vector<std::string> bystanders { ".settings.json.ab-123.tmp", "notes.tmp", "settings.json" };
    for (const auto& name : bystanders)
        write_test_file(root / name, "mine");
    write_test_file(dir / "outside" / ".x.json.Out001.tmp", "not the program's");
    // A link with a temporary's name leading outside: neither the link nor the file behind it may
    // be removed.
    fs::create_symlink(dir / "outside" / ".x.json.Out001.tmp", root / ".link.json.Lnk001.tmp");
    // A folder link inside the tree; the sweep does not go through it, so the outside temporary
    // survives.
    fs::create_directory_symlink(dir / "outside", root / "accounts" / "linked");

    auto removed = core::remove_abandoned_temporaries(root, core::is_atomic_write_temporary);
    ::close(holder);
    ASSERT_TRUE(removed.has_value()) << removed.error().text();
    // Only the killed write's temporary counts.
    EXPECT_EQ(*removed, 1u);
    EXPECT_TRUE(entries(root / "accounts" / "a1").empty());
    EXPECT_EQ(entries(root),
        (std::vector<std::string> { ".link.json.Lnk001.tmp", ".settings.json.Held01.tmp", ".settings.json.ab-123.tmp",
            "accounts", "notes.tmp", "settings.json" }));
    EXPECT_EQ(read_test_file(dir / "outside" / ".x.json.Out001.tmp"), "not the program's");

    // A missing root gives zero removed, not an error.
    EXPECT_EQ(core::remove_abandoned_temporaries(dir / "missing", core::is_atomic_write_temporary).value(), 0u);
}

// A sweep that runs while another process writes (a second program starting beside a running one) never takes a
// temporary file from under a write: every write succeeds and leaves a whole file, and nothing is left behind.
TEST(Files, ASweepDuringWritesNeverBreaksOne)
{
    TempDir dir;
    const fs::path target = dir / "state.json";
    // Caller-named temporaries do not match the random form, so this predicate adds names of the
    // ".via-" form as candidates too.
    const auto is_ours = [](std::string_view name) {
        return core::is_atomic_write_temporary(name) || (name.starts_with(".via-") && name.ends_with(".tmp"));
    };
    constexpr int kWrites = 400;
    std::atomic<bool> done { false };
    std::vector<std::string> failures;
    std::thread writer([&] {
        for (int i = 0; i < kWrites; ++i) {
            const std::string content(4096, static_cast<char>('a' + i % 26));
            // Even writes use random temporaries, odd ones caller-named, so the sweep races both
            // kinds.
            auto written = i % 2 == 0
                ? core::write_file_atomically(target, content)
                : core::write_file_atomically_via(target, ".via-" + std::to_string(i) + ".tmp", content);
            if (!written)
                failures.push_back(written.error().text());
        }
        done = true;
    });
    std::optional<std::string> sweep_error;
    // Sweeps run back to back on this thread until the writer finishes or a sweep fails.
    while (!done && !sweep_error) {
        if (auto swept = core::remove_abandoned_temporaries(dir.path(), is_ours); !swept)
            sweep_error = swept.error().text();
    }
    writer.join();
    EXPECT_EQ(sweep_error, std::nullopt);
    // failures is filled only by the writer thread and read after join.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "state.json" });
    const std::string last = read_test_file(target);
    // The last write is i = 399, and 399 % 26 = 9, so the file must hold 4096 copies of 'j'.
    EXPECT_TRUE(last == std::string(4096, static_cast<char>('a' + (kWrites - 1) % 26)))
        << last.size() << " bytes starting with " << last.substr(0, 1);
}

TEST(Files, CreateDirectories)
{
    TempDir dir;
    ASSERT_TRUE(core::create_directories(dir / "a" / "b" / "c").has_value());
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    // An existing folder is success, not an error.
    EXPECT_TRUE(core::create_directories(dir / "a" / "b").has_value()) << "an existing folder is success";

    write_test_file(dir / "file", "x");
    auto under_file = core::create_directories(dir / "file" / "sub");
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error().kind(), ErrorKind::Io);
    // A file in the path gives ENOTDIR's text.
    EXPECT_EQ(under_file.error().text(), "Not a directory");
}

namespace {

// lstat reports a link's own mode, not its target's; & 07777 drops the file-type bits and keeps
// the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

} // namespace

// A writer that replaces the temporary file by a rename of its own (as GLib's file output does) leaves its own file in
// the private folder only; commit then replaces the file the link leads to, with that file's mode, and leaves nothing
// behind; discard and the destructor leave the destination as it was.
TEST(Files, AReplacementPutsTheWritersFileInPlaceOrLeavesNothing)
{
    TempDir dir;
    const fs::path records = dir / "records";
    fs::create_directories(dir / "out" / "archive");
    write_test_file(dir / "out" / "archive" / "real.pdf", "old");
    fs::permissions(dir / "out" / "archive" / "real.pdf", fs::perms(0604));
    // A relative link in out leading to archive/real.pdf, to be resolved from the link's folder.
    fs::create_symlink("archive/real.pdf", dir / "out" / "link.pdf");

    {
        // begin takes the path to replace, a tag that names the private folder, and a folder where
        // it records that private folder until commit or discard.
        auto replacement = core::FileReplacement::begin(dir / "out" / "link.pdf", "zv-test", records);
        ASSERT_TRUE(replacement.has_value()) << replacement.error().text();
        // The destination is the file the link leads to, not the link.
        EXPECT_EQ(replacement->destination(), dir / "out" / "archive" / "real.pdf");
        const fs::path folder = replacement->temporary().parent_path();
        // The private folder is made beside the real file, in archive, not beside the link.
        EXPECT_EQ(folder.parent_path(), dir / "out" / "archive");
        EXPECT_TRUE(core::is_replacement_folder(folder.filename().native(), "zv-test")) << folder;
        // Mode 0700 lets only the owner into the private folder.
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(replacement->temporary().filename(), "real.pdf");
        // The temporary exists at once, empty, under the destination's name.
        EXPECT_EQ(read_test_file(replacement->temporary()), "");
        ASSERT_EQ(entries(records).size(), 1u);
        // The one record holds the private folder's path, which is how a sweep finds what a dead
        // process left.
        EXPECT_EQ(read_test_file(records / entries(records)[0]), folder.string());

        write_test_file(folder / ".goutputstream-ABC123", "%PDF new");
        // An outside writer puts its own file over the temporary by rename, so the file committed
        // is not the one begin made.
        fs::rename(folder / ".goutputstream-ABC123", replacement->temporary());
        ASSERT_TRUE(replacement->commit().has_value());
        EXPECT_EQ(read_test_file(dir / "out" / "archive" / "real.pdf"), "%PDF new");
        // The result keeps the old destination's mode, 0604.
        EXPECT_EQ(mode_of(dir / "out" / "archive" / "real.pdf"), 0604u);
        EXPECT_TRUE(fs::is_symlink(dir / "out" / "link.pdf"));
        // The private folder is gone and its record with it.
        EXPECT_EQ(entries(dir / "out" / "archive"), std::vector<std::string> { "real.pdf" });
        EXPECT_EQ(entries(records), std::vector<std::string> {});
    }

    // Discard and plain destruction must both drop the temporary, its folder and the record.
    for (bool explicitly : { true, false }) {
        SCOPED_TRACE(explicitly ? "discard" : "destructor");
        {
            auto replacement = core::FileReplacement::begin(dir / "out" / "new.pdf", "zv-test", records);
            ASSERT_TRUE(replacement.has_value());
            write_test_file(replacement->temporary(), "%PDF unwanted");
            if (explicitly)
                replacement->discard();
        }
        // new.pdf never appeared and no private folder is left.
        EXPECT_EQ(entries(dir / "out"), (std::vector<std::string> { "archive", "link.pdf" }));
        EXPECT_EQ(entries(records), std::vector<std::string> {});
    }

    // A new file gets what the umask leaves of 0666.
    mode_t old_umask = ::umask(027);
    auto made = core::FileReplacement::begin(dir / "out" / "made.pdf", "zv-test", records);
    ::umask(old_umask);
    ASSERT_TRUE(made.has_value());
    write_test_file(made->temporary(), "%PDF made");
    ASSERT_TRUE(made->commit().has_value());
    EXPECT_EQ(mode_of(dir / "out" / "made.pdf"), 0640u);

    // A missing parent fails at begin with ENOENT, and no record remains.
    auto missing = core::FileReplacement::begin(dir / "nowhere" / "x.pdf", "zv-test", records);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "No such file or directory");
    EXPECT_EQ(entries(records), std::vector<std::string> {});
}

// In a shared sticky folder (as /tmp), a replacement follows only its own links and the folder owner's, as the kernel
// does: another user's link there never leads it onto a file of ours. Needs root to make a link of another user.
TEST(Files, AReplacementFollowsAnotherUsersLinkInASharedFolderNever)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a link of another user needs root";
    TempDir dir;
    const fs::path records = dir / "records";
    const fs::path shared = dir / "shared";
    fs::create_directories(shared);
    // 01777: anyone may add entries, and the sticky bit limits who may remove them.
    fs::permissions(shared, fs::perms(01777));
    write_test_file(dir / "victim.rc", "ours");
    fs::create_symlink(dir / "victim.rc", shared / "planted.pdf");
    // The planted link is given to another user id, which needs root.
    ASSERT_EQ(::lchown((shared / "planted.pdf").c_str(), 65534, 65534), 0);
    fs::create_symlink(dir / "victim.rc", shared / "own.pdf");

    // Following another user's link in a sticky shared folder is refused with EACCES; the file
    // behind it stays unchanged.
    auto planted = core::FileReplacement::begin(shared / "planted.pdf", "zv-test", records);
    ASSERT_FALSE(planted.has_value());
    EXPECT_EQ(planted.error().text(), "Permission denied");
    EXPECT_EQ(read_test_file(dir / "victim.rc"), "ours");

    // A link owned by the caller is followed to its target.
    auto own = core::FileReplacement::begin(shared / "own.pdf", "zv-test", records);
    ASSERT_TRUE(own.has_value()) << own.error().text();
    EXPECT_EQ(own->destination(), dir / "victim.rc");
}

// What a killed process left goes; a replacement that lives on (in this process or another) keeps its files; a record
// naming anything but a private folder of the tag is removed alone.
TEST(Files, TheSweepRemovesOnlyWhatKilledReplacementsLeft)
{
    TempDir dir;
    const fs::path records = dir / "records";
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "kept");
    write_test_file(dir / "kept" / "file", "the user's");

    // This replacement stays open in this process through the sweep.
    auto living = core::FileReplacement::begin(dir / "out" / "living.pdf", "zv-test", records);
    ASSERT_TRUE(living.has_value());
    // The child begins a replacement and leaves by _exit, so its record and private folder stay as
    // a killed process would leave them; its exit code tells whether begin succeeded.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto killed = core::FileReplacement::begin(dir / "out" / "killed.pdf", "zv-test", records);
        ::_exit(killed ? 0 : 1); // no destructor runs, as in a killed process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A record naming a folder that is no private folder of the tag: only the record may go, never
    // the folder.
    write_test_file(records / "AAAAAAAAAAAA.record", (dir / "kept").string());
    // A record naming another tag's folder: the record goes, the folder stays.
    write_test_file(records / "BBBBBBBBBBBB.record", (dir / "out" / ".other-tag.CCCCCCCCCCCC").string());
    // A file not named as a record stays.
    write_test_file(records / "notes.txt", "not a record");
    fs::create_directories(dir / "out" / ".other-tag.CCCCCCCCCCCC");
    // Three folders now: the living replacement's, the killed child's and the other tag's.
    ASSERT_EQ(entries(dir / "out").size(), 3u);

    auto removed = core::remove_abandoned_replacements(records, "zv-test");
    ASSERT_TRUE(removed.has_value()) << removed.error().text();
    // Three, as many as the records acted on: the killed child's and the two naming foreign
    // folders.
    EXPECT_EQ(*removed, 3u);
    EXPECT_EQ(entries(dir / "out"),
        (std::vector<std::string> { ".other-tag.CCCCCCCCCCCC", living->temporary().parent_path().filename() }));
    EXPECT_EQ(read_test_file(dir / "kept" / "file"), "the user's");
    EXPECT_EQ(entries(records).size(), 2u) << "the living replacement's record and the foreign file";
    // A missing records folder counts as zero; value_or(99) turns any error into a failing value.
    EXPECT_EQ(core::remove_abandoned_replacements(dir / "no-records", "zv-test").value_or(99), 0u);
}
