// The schedule store's file: its exact form, the strict loader with every invariant, whole-file commits and the
// one-slot cache of the loaded account. Real files in temporary folders.

#include "core/json.h"
#include "schedules/fixture.h"
#include "schedules/rules.h"
#include "schedules/schedule_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace zelvo::schedules {
namespace {

using test::at;
using test::daily;
using test::empty_store;
using test::inode_of;
using zelvo::test::entries;
using zelvo::test::read_test_file;
using zelvo::test::TempDir;
using zelvo::test::write_test_file;
namespace fs = std::filesystem;

TEST(ScheduleStoreFile, MissingFileIsAnEmptyStoreAndTheFirstChangeWritesTheFile)
{
    TempDir dir;
    // Loading a path that does not exist yet gives an empty version 1 store, and neither the load
    // nor a no-op replace creates the folder.
    auto store = load_schedule_store(dir / "account" / "schedules.json");
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(store->version(), 1u);
    EXPECT_TRUE(store->schedules().empty());
    EXPECT_TRUE(pending_runs(*store).empty());
    EXPECT_FALSE(fs::exists(dir / "account"));

    // A replace that changes nothing (an empty set stays empty) writes nothing.
    ASSERT_TRUE(replace_schedules(*store, {}, at("2026-03-02T08:00:00Z")));
    EXPECT_FALSE(fs::exists(dir / "account"));

    Schedule weekly { "s", 1, true, WeeklyTiming { { 5, 1 }, "07:00", "Europe/Zurich" }, MissedRunPolicy::CatchUp };
    ASSERT_TRUE(replace_schedules(*store, { weekly }, at("2026-03-02T08:00:00Z")));
    ASSERT_TRUE(run_now(*store, "s", at("2026-03-02T08:00:00.5Z")));
    // The written form uses two-space indents and keeps the days in the given order {5, 1}. The
    // mark is written to the second without a fraction; run times carry milliseconds with "Z",
    // while the run id and its key use +00:00.
    EXPECT_EQ(read_test_file(store->path()), R"({
  "version": 1,
  "schedules": {
    "s": {
      "schedule": {
        "id": "s",
        "timing_revision": 1,
        "enabled": true,
        "timing": {
          "kind": "weekly",
          "days": [
            5,
            1
          ],
          "time": "07:00",
          "timezone": "Europe/Zurich"
        },
        "missed_run_policy": "catch_up"
      },
      "checked_through": "2026-03-02T08:00:00Z"
    }
  },
  "runs": {
    "1:s:1:2026-03-02T08:00:00.500+00:00": {
      "run_id": "1:s:1:2026-03-02T08:00:00.500+00:00",
      "occurrence": {
        "schedule_id": "s",
        "timing_revision": 1,
        "scheduled_for": "2026-03-02T08:00:00.500Z"
      },
      "manual": true,
      "late": false,
      "status": "pending",
      "updated_at": "2026-03-02T08:00:00.500Z"
    }
  }
})");
    // Only the store file remains, with no temporary left beside it.
    EXPECT_EQ(entries(dir / "account"), std::vector<std::string> { "schedules.json" });

    auto reloaded = load_schedule_store(store->path());
    ASSERT_TRUE(reloaded) << reloaded.error().text();
    EXPECT_EQ(reloaded->state(), store->state());
}

TEST(ScheduleStoreFile, MapsAreWrittenInByteOrderOfTheirKeys)
{
    TempDir dir;
    auto store = empty_store(dir);
    // "B" (0x42) precedes "a" and "b", and the key whose first byte is \xC3, above every ASCII
    // byte, comes last. The insertion order differs from both.
    ASSERT_TRUE(replace_schedules(store,
        { daily("\xC3\xA9", "07:00", "UTC"), daily("b", "07:00", "UTC"), daily("B", "07:00", "UTC"),
            daily("a", "07:00", "UTC") },
        at("2026-03-02T08:00:00Z")));
    auto file = core::parse_strict_json(read_test_file(store.path())).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : file["schedules"].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "B", "a", "b", "\xC3\xA9" }));
}

// A store file around one daily schedule "s" (revision 2) and the members of "runs".
std::string store_file(std::string runs, std::string schedule_members = R"("id": "s", "enabled": true)",
    std::string key = "s", std::string version = R"("version": 1, )")
{
    // The `version` argument carries its own trailing comma, so passing "" drops the member
    // entirely. `key` is the map key and `schedule_members` holds the id, so the two can disagree.
    return "{" + version + R"("schedules": {")" + key + R"(": {"schedule": {)" + schedule_members
        + R"(, "timing_revision": 2, "timing": {"kind": "daily", "time": "07:00", "timezone": "Europe/Zurich"}, )"
          R"("missed_run_policy": "catch_up"}, "checked_through": "2026-03-02T08:00:00Z"}}, "runs": {)"
        + runs + "}}";
}

std::string run_member(std::string key, std::string status = "pending", std::string revision = "2",
    std::string scheduled_for = "2026-03-02T06:00:00Z", std::string run_id = "")
{
    // By default the run id equals the map key, so key and run_id agree unless a case passes
    // another.
    if (run_id.empty())
        run_id = key;
    return "\"" + key + R"(": {"run_id": ")" + run_id + R"(", "occurrence": {"schedule_id": "s", "timing_revision": )"
        + revision + R"(, "scheduled_for": ")" + scheduled_for + R"("}, "manual": false, "late": true, "status": ")"
        + status + R"(", "updated_at": "2026-03-02T08:00:00Z"})";
}

TEST(ScheduleStoreFile, TheLoaderEnforcesEveryInvariant)
{
    // Matches run_member's defaults, revision 2 at 06:00Z; the second key names revision 1 at the
    // same instant.
    const std::string run_key = "1:s:2:2026-03-02T06:00:00+00:00";
    const std::string other_revision_key = "1:s:1:2026-03-02T06:00:00+00:00";
    struct Case {
        const char* name;
        std::string file;
        std::string error; // empty: loads; ending in ": " a prefix of the text
    };
    // Only the unsigned integer 1 is accepted as the version: 2 is unsupported, while "1", -1,
    // 1.0, a missing member or a non-object all read as a missing version. A pending run needs an
    // enabled schedule of its own revision. Skipped or failed runs load without one. A stored time
    // goes through the same validation as replace_schedules.
    const Case cases[] = {
        { "a pending run of its enabled schedule", store_file(run_member(run_key)), "" },
        { "keys in any order, unknown keys, other offsets",
            R"({"runs": {}, "extra": [1], "schedules": {"s": {"checked_through": "2026-03-02T09:00:00+01:00", "x": 1, )"
            R"("schedule": {"missed_run_policy": "run_once", "timing": {"timezone": "UTC", "time": "07:00", )"
            R"("kind": "daily"}, "enabled": false, "timing_revision": 2, "id": "s", "y": null}}}, "version": 1})",
            "" },
        { "version 2", store_file("", R"("id": "s", "enabled": true)", "s", R"("version": 2, )"),
            "unsupported schedule storage version: 2" },
        { "version \"1\"", store_file("", R"("id": "s", "enabled": true)", "s", R"("version": "1", )"),
            "invalid schedule storage: missing version" },
        { "version missing", store_file("", R"("id": "s", "enabled": true)", "s", ""),
            "invalid schedule storage: missing version" },
        { "version -1", store_file("", R"("id": "s", "enabled": true)", "s", R"("version": -1, )"),
            "invalid schedule storage: missing version" },
        { "version 1.0", store_file("", R"("id": "s", "enabled": true)", "s", R"("version": 1.0, )"),
            "invalid schedule storage: missing version" },
        { "not an object", "[1]", "invalid schedule storage: missing version" },
        { "not JSON", "{\"version\": 1,}", "invalid schedule storage JSON: " },
        { "duplicate key", R"({"version": 1, "version": 1})", "invalid schedule storage JSON: " },
        { "runs missing", R"({"version": 1, "schedules": {}})",
            "invalid schedule storage JSON: missing member `runs`" },
        { "an entry as an array", R"({"version": 1, "schedules": {"s": [{}, "2026-03-02T08:00:00Z"]}, "runs": {}})",
            "invalid schedule storage JSON: member `schedules`: member `s`: expected an object, got array" },
        { "an unknown status", store_file(run_member(run_key, "done")), "invalid schedule storage JSON: " },
        { "a stored time 7:00",
            R"({"version": 1, "schedules": {"s": {"schedule": {"id": "s", "timing_revision": 1, "enabled": true, )"
            R"("timing": {"kind": "daily", "time": "7:00", "timezone": "UTC"}, "missed_run_policy": "catch_up"}, )"
            R"("checked_through": "2026-03-02T08:00:00Z"}}, "runs": {}})",
            "time must be HH:MM: 7:00" },
        { "schedule key mismatch", store_file("", R"("id": "a", "enabled": true)", "b"),
            "invalid schedule storage: schedule key mismatch" },
        { "run key differs from its run_id",
            store_file(run_member(run_key, "succeeded", "2", "2026-03-02T06:00:00Z", other_revision_key)),
            "invalid schedule storage: run identity mismatch" },
        { "an edited scheduled_for", store_file(run_member(run_key, "succeeded", "2", "2026-03-02T06:00:01Z")),
            "invalid schedule storage: run identity mismatch" },
        { "a pending run of a disabled schedule", store_file(run_member(run_key), R"("id": "s", "enabled": false)"),
            "invalid schedule storage: pending run has no active matching schedule" },
        { "a skipped run of a disabled schedule",
            store_file(run_member(run_key, "skipped"), R"("id": "s", "enabled": false)"), "" },
        { "a pending run of another revision", store_file(run_member(other_revision_key, "pending", "1")),
            "invalid schedule storage: pending run has no active matching schedule" },
        { "a failed run of another revision", store_file(run_member(other_revision_key, "failed", "1")), "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_test_file(dir / "schedules.json", c.file);
        auto store = load_schedule_store(dir / "schedules.json");
        if (c.error.empty()) {
            EXPECT_TRUE(store) << store.error().text();
        } else if (c.error.ends_with(": ")) {
            ASSERT_FALSE(store);
            EXPECT_TRUE(store.error().text().starts_with(c.error)) << store.error().text();
        } else {
            // A file that loads by mistake shows as "loaded", so the expectation fails with
            // readable text.
            EXPECT_EQ(store ? std::string("loaded") : store.error().text(), c.error);
        }
        // A bad file is reported, never repaired.
        EXPECT_EQ(read_test_file(dir / "schedules.json"), c.file);
    }
}

TEST(ScheduleStoreFile, LoadingReadsInstantsInAnyOffset)
{
    TempDir dir;
    write_test_file(dir / "schedules.json",
        store_file(run_member("1:s:2:2026-03-02T06:00:00+00:00", "pending", "2", "2026-03-02T07:00:00+01:00",
            "1:s:2:2026-03-02T06:00:00+00:00")));
    auto store = load_schedule_store(dir / "schedules.json");
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(store->runs().begin()->second.occurrence.scheduled_for, at("2026-03-02T06:00:00Z"));
}

TEST(ScheduleStoreCommit, ANoOpWritesNothing)
{
    TempDir dir;
    auto store = empty_store(dir);
    std::vector<Schedule> set = { daily("s", "07:00", "Europe/Zurich") };
    ASSERT_TRUE(replace_schedules(store, set, at("2026-03-02T08:00:00Z")));
    auto inode = inode_of(store.path());
    auto modified = fs::last_write_time(store.path());
    // A later replace with the same enabled set leaves the mark where it was, so there is nothing
    // to write: the inode and the modification time both stay the same.
    ASSERT_TRUE(replace_schedules(store, set, at("2026-03-03T08:00:00Z")));
    EXPECT_EQ(inode_of(store.path()), inode);
    EXPECT_EQ(fs::last_write_time(store.path()), modified);
}

// The start-up sweep takes the store's temporary files by this form and nothing else.
TEST(ScheduleStoreCommit, TheTemporaryFileFormIsKnownExactly)
{
    struct Case {
        const char* name;
        bool temporary;
    };
    // Only lowercase hex in groups of 8-4-4-4-12 joined by hyphens, between ".schedules-" and
    // ".tmp", counts.
    const Case cases[] = {
        { ".schedules-0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.tmp", true },
        { ".schedules-0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B.tmp", false },
        { ".schedules-0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0.tmp", false },
        { ".schedules-0f1e2d3c+4b5a-4978-8a6b-5c4d3e2f1a0b.tmp", false },
        { ".schedules-0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.json", false },
        { "schedules.json", false },
        { ".schedules-not-a-uuid.tmp", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_schedule_store_temporary(c.name), c.temporary) << c.name;
    // What a commit makes has that form: a write killed by the file size limit's signal leaves it behind.
    TempDir dir;
    auto store = empty_store(dir);
    // Two hundred schedules make a file larger than the limit, so the commit dies mid-write and
    // leaves its temporary file.
    zelvo::test::run_killed_at_file_size_limit([&] {
        std::vector<Schedule> many;
        for (int i = 0; i < 200; ++i)
            many.push_back(daily("schedule-" + std::to_string(i), "07:00", "UTC"));
        (void)replace_schedules(store, many, at("2026-03-02T09:00:00Z"));
    });
    // An ASSERT failing inside the helper or lambda returns only from that function, so a fatal
    // failure has to be checked here.
    ASSERT_FALSE(HasFatalFailure());
    auto left = entries(dir / "account");
    // The empty store never committed before, so the only entry is the killed write's temporary.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_schedule_store_temporary(left[0])) << left[0];
}

TEST(ScheduleStoreCommit, AFailedWriteKeepsTheFileAndMemoryAndRemovesTheTemporary)
{
    TempDir dir;
    auto store = empty_store(dir);
    ASSERT_TRUE(replace_schedules(store, { daily("s", "07:00", "UTC") }, at("2026-03-02T08:00:00Z")));
    // A crash's leftover temporary file is neither read nor removed.
    write_test_file(dir / "account" / ".schedules-00000000-0000-4000-8000-000000000000.tmp", "{");
    const std::string before = read_test_file(store.path());
    const Snapshot state = store.state();

    // A file size limit makes the kernel refuse the write part way, a real failure that also holds for root.
    std::vector<Schedule> many;
    for (int i = 0; i < 200; ++i)
        many.push_back(daily("schedule-" + std::to_string(i), "07:00", "UTC"));
    // With SIGXFSZ ignored, an oversized write returns an error instead of ending the process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit is lowered, to 4096 bytes, so restoring the old limit afterwards
    // succeeds.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto replaced = replace_schedules(store, many, at("2026-03-02T09:00:00Z"));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text(), "schedule storage I/O failed: File too large");
    // Memory and file are both as they were. The failed commit's temporary is gone, while the
    // earlier leftover remains.
    EXPECT_EQ(store.state(), state);
    EXPECT_EQ(read_test_file(store.path()), before);
    EXPECT_EQ(entries(dir / "account"),
        (std::vector<std::string> { ".schedules-00000000-0000-4000-8000-000000000000.tmp", "schedules.json" }));
    auto reloaded = load_schedule_store(store.path());
    ASSERT_TRUE(reloaded) << reloaded.error().text();
    EXPECT_EQ(reloaded->state(), state);
}

TEST(ScheduleStoreCommit, AParentPathThatIsAFileFailsTheWrite)
{
    TempDir dir;
    write_test_file(dir / "file", "x");
    // The folder cannot be created under a regular file, so the commit fails with an I/O error.
    auto store = ScheduleStore::empty(dir / "file" / "account" / "schedules.json");
    auto replaced = replace_schedules(store, { daily("s", "07:00", "UTC") }, at("2026-03-02T08:00:00Z"));
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().text().starts_with("schedule storage I/O failed: ")) << replaced.error().text();
    EXPECT_TRUE(store.schedules().empty());

    // A bare file name has no parent directory, and the commit reports that instead of writing
    // into the working directory.
    auto bare = ScheduleStore::empty("schedules.json");
    auto no_parent = replace_schedules(bare, { daily("s", "07:00", "UTC") }, at("2026-03-02T08:00:00Z"));
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().text(), "schedule storage I/O failed: account file has no parent directory");
}

account::AccountId account_id(std::string_view text)
{
    // Only for ids the test knows are valid.
    return account::validate_account_id(text).value();
}

TEST(AccountStoreSlot, OneAccountAtATimeReloadedWhenAskedForAgain)
{
    TempDir dir;
    std::vector<std::string> loads;
    // Records each account it loads, so the test can count reloads.
    ScheduleStoreLoader loader = [&](const account::AccountId& account) -> Result<ScheduleStore> {
        loads.push_back(account.str());
        auto store = load_schedule_store(dir / account.str() / "schedules.json");
        if (!store)
            return fail(store.error().to_error());
        return std::move(*store);
    };
    ScheduleStoreSlot slot;
    auto a = ensure_account_store(slot, account_id("A"), loader);
    ASSERT_TRUE(a);
    ASSERT_TRUE(replace_schedules(**a, { daily("s", "07:00", "UTC") }, at("2026-03-02T08:00:00Z")));
    // Asking for the loaded account again hands back the same store without a second load.
    EXPECT_EQ(*ensure_account_store(slot, account_id("A"), loader), *a);
    EXPECT_EQ(loads, std::vector<std::string> { "A" });

    ASSERT_TRUE(ensure_account_store(slot, account_id("B"), loader));
    // A's file changes while B is loaded: A is read anew, not taken from memory.
    write_test_file(dir / "A" / "schedules.json", R"({"version": 1, "schedules": {}, "runs": {}})");
    // The slot holds a single account, so returning to A reads its file again and sees the empty
    // set written behind its back.
    auto again = ensure_account_store(slot, account_id("A"), loader);
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->schedules().empty());
    EXPECT_EQ(loads, (std::vector<std::string> { "A", "B", "A" }));

    // A failed load leaves the slot empty: the account before it is loaded again afterwards.
    write_test_file(dir / "C" / "schedules.json", R"({"version": 2})");
    auto c = ensure_account_store(slot, account_id("C"), loader);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "unsupported schedule storage version: 2");
    // After a failed load the slot holds neither an account nor a store, so the next request for A
    // loads its file again.
    EXPECT_FALSE(slot.account);
    EXPECT_FALSE(slot.store);
    ASSERT_TRUE(ensure_account_store(slot, account_id("A"), loader));
    EXPECT_EQ(loads, (std::vector<std::string> { "A", "B", "A", "C", "A" }));
}

} // namespace
} // namespace zelvo::schedules
