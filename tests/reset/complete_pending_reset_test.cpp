#include "reset_fixture.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvo::reset::testing {
namespace {

using CompletePendingReset = ResetFolders;

TEST_F(CompletePendingReset, WithoutAMarkerNothingIsTouched)
{
    lay_out_account("acct-1");
    EXPECT_EQ(outcome(complete_pending_reset()), "ok");
    EXPECT_TRUE(exists(account("acct-1") / "settings.json"));
    EXPECT_TRUE(exists(secrets("acct-1") / "0a1b"));
}

TEST_F(CompletePendingReset, DeletesTheAccountsFilesAndSecretsAndNothingElse)
{
    lay_out_account("acct-1");
    lay_out_account("acct-2");
    lay_out_account("ACCT-1");
    test::write_test_file(config() / "settings.json", "{\"device\":true}");
    test::write_test_file(config() / "pending_secret_deletes.json", "[]");
    write_marker("acct-1");

    EXPECT_EQ(outcome(complete_pending_reset()), "ok");

    EXPECT_FALSE(exists(account("acct-1")));
    EXPECT_FALSE(exists(secrets("acct-1")));
    EXPECT_FALSE(exists(marker()));
    EXPECT_TRUE(exists(account("acct-2") / "tools" / "cache.json"));
    EXPECT_TRUE(exists(secrets("acct-2") / "0a1b"));
    EXPECT_EQ(test::read_test_file(config() / "settings.json"), "{\"device\":true}");
    EXPECT_TRUE(exists(config() / "pending_secret_deletes.json"));
    // Ids are compared byte for byte: the same letters in capitals are another account.
    EXPECT_TRUE(exists(account("ACCT-1") / "settings.json"));
    EXPECT_TRUE(exists(secrets("ACCT-1") / "0a1b"));
}

TEST_F(CompletePendingReset, AMarkerNamingAnAccountWithNothingOnDiskOnlyGoesItself)
{
    lay_out_account("acct-2");
    write_marker("acct-1");
    EXPECT_EQ(outcome(complete_pending_reset()), "ok");
    EXPECT_FALSE(exists(marker()));
    EXPECT_TRUE(exists(account("acct-2") / "settings.json"));
    EXPECT_TRUE(exists(secrets("acct-2") / "0a1b"));
}

// Markers that are not one account id: the start stops before anything is deleted, and the marker stays.
TEST_F(CompletePendingReset, RefusesAMarkerThatIsNotExactlyOneAccountId)
{
    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        { "trailing line feed", "acct-1\n",
            "Invalid account in reset request: account id contains an unexpected character: '\\n'" },
        { "empty", "", "Invalid account in reset request: account id has an unexpected length: 0" },
        { "leading space", " acct-1",
            "Invalid account in reset request: account id contains an unexpected character: ' '" },
        { "a path", "../acct-1", "Invalid account in reset request: account id contains an unexpected character: '.'" },
        { "not UTF-8", "acct-\xff", "Could not read reset request: stream did not contain valid UTF-8" },
        { "too long", std::string(129, 'a'),
            "Invalid account in reset request: account id has an unexpected length: 129" },
    };
    lay_out_account("acct-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_marker(c.content);
        EXPECT_EQ(outcome(complete_pending_reset()), std::string(c.error));
        EXPECT_TRUE(exists(marker()));
        EXPECT_TRUE(exists(account("acct-1") / "settings.json"));
        EXPECT_TRUE(exists(secrets("acct-1") / "0a1b"));
    }
}

TEST_F(CompletePendingReset, AMarkerThatCannotBeReadIsAFailure)
{
    fs::create_directories(marker() / "inside");
    EXPECT_EQ(outcome(complete_pending_reset()), std::string("Could not read reset request: Is a directory"));
}

TEST_F(CompletePendingReset, ALinkedAccountsFolderStopsTheResetBeforeAnythingIsDeleted)
{
    // The real folders live elsewhere; "accounts" is a link to them.
    test::write_test_file(outside("accounts") / "acct-1" / "settings.json", "{}");
    test::write_test_file(secrets("acct-1") / "0a1b", "blob");
    fs::create_directories(config());
    fs::create_symlink(outside("accounts"), config() / "accounts");
    write_marker("acct-1");

    EXPECT_EQ(outcome(complete_pending_reset()),
        std::string("Cannot reset configuration through a linked accounts directory"));
    EXPECT_TRUE(exists(outside("accounts") / "acct-1" / "settings.json"));
    EXPECT_TRUE(exists(secrets("acct-1") / "0a1b"));
    EXPECT_TRUE(exists(config() / "accounts"));
    EXPECT_TRUE(exists(marker()));
}

TEST_F(CompletePendingReset, ALinkedAccountFolderIsRemovedAsALinkAndItsTargetSurvives)
{
    test::write_test_file(outside("elsewhere") / "precious.json", "keep");
    fs::create_directories(config() / "accounts");
    fs::create_symlink(outside("elsewhere"), account("acct-1"));
    test::write_test_file(secrets("acct-1") / "0a1b", "blob");
    write_marker("acct-1");

    EXPECT_EQ(outcome(complete_pending_reset()), "ok");
    EXPECT_FALSE(exists(account("acct-1")));
    EXPECT_FALSE(exists(secrets("acct-1")));
    EXPECT_EQ(test::read_test_file(outside("elsewhere") / "precious.json"), "keep");
    EXPECT_FALSE(exists(marker()));
}

TEST_F(CompletePendingReset, LinksInsideTheDeletedFoldersAreRemovedAsLinks)
{
    lay_out_account("acct-1");
    test::write_test_file(outside("folder") / "precious.json", "keep");
    test::write_test_file(outside("file.json"), "keep too");
    fs::create_directory_symlink(outside("folder"), account("acct-1") / "tools" / "linked-folder");
    fs::create_symlink(outside("file.json"), account("acct-1") / "linked-file.json");
    fs::create_directory_symlink(outside("folder"), secrets("acct-1") / "linked-folder");

    write_marker("acct-1");
    EXPECT_EQ(outcome(complete_pending_reset()), "ok");
    EXPECT_FALSE(exists(account("acct-1")));
    EXPECT_FALSE(exists(secrets("acct-1")));
    EXPECT_EQ(test::read_test_file(outside("folder") / "precious.json"), "keep");
    EXPECT_EQ(test::read_test_file(outside("file.json")), "keep too");
}

TEST_F(CompletePendingReset, AnAccountEntryThatIsAFileIsRemoved)
{
    test::write_test_file(account("acct-1"), "not a folder");
    write_marker("acct-1");
    EXPECT_EQ(outcome(complete_pending_reset()), "ok");
    EXPECT_FALSE(exists(account("acct-1")));
}

TEST_F(CompletePendingReset, WithoutASecretsRootNothingIsDeleted)
{
    // No LOCALAPPDATA, no XDG_DATA_HOME and no HOME: the secrets have no root; the configuration still has one.
    test::ScopedEnv no_data("XDG_DATA_HOME", nullptr);
    test::ScopedEnv no_home("HOME", nullptr);
    test::write_test_file(account("acct-1") / "settings.json", "{}");
    write_marker("acct-1");
    EXPECT_EQ(outcome(complete_pending_reset()),
        std::string("secure storage is unavailable: Could not find local data directory: HOME is not set"));
    EXPECT_TRUE(exists(account("acct-1") / "settings.json"));
    EXPECT_TRUE(exists(marker()));
}

TEST_F(CompletePendingReset, WithoutAConfigurationFolderItFailsEvenWithNothingPending)
{
    test::ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
    test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(outcome(complete_pending_reset()), std::string("Could not find config directory: HOME is not set"));
}

// Failures part-way: what was deleted before stays deleted, the marker stays for the next start.
TEST_F(CompletePendingReset, StopsAtTheFirstDeletionThatFails)
{
    // A folder tree deeper than any removal will go.
    auto too_deep = [](fs::path path) {
        for (int i = 0; i < 140; ++i)
            path /= "d";
        fs::create_directories(path);
    };

    {
        SCOPED_TRACE("secrets folder");
        lay_out_account("acct-1");
        too_deep(secrets("acct-1"));
        write_marker("acct-1");
        EXPECT_EQ(outcome(complete_pending_reset()),
            std::string("could not delete account credentials: the folder tree is nested too deeply to remove"));
        EXPECT_TRUE(exists(account("acct-1") / "settings.json"));
        EXPECT_TRUE(exists(marker()));
        fs::remove_all(secrets("acct-1"));
    }
    {
        SCOPED_TRACE("account folder");
        lay_out_account("acct-1");
        too_deep(account("acct-1"));
        write_marker("acct-1");
        EXPECT_EQ(outcome(complete_pending_reset()),
            std::string(
                "Could not remove " + account("acct-1").string() + ": the folder tree is nested too deeply to remove"));
        EXPECT_FALSE(exists(secrets("acct-1")));
        EXPECT_TRUE(exists(marker()));
    }
    {
        SCOPED_TRACE("accounts is a file");
        fs::remove_all(config() / "accounts");
        lay_out_account("acct-2");
        fs::remove_all(config() / "accounts");
        test::write_test_file(config() / "accounts", "a file");
        write_marker("acct-2");
        EXPECT_EQ(outcome(complete_pending_reset()),
            std::string("Could not inspect " + account("acct-2").string() + ": Not a directory"));
        EXPECT_FALSE(exists(secrets("acct-2")));
        EXPECT_TRUE(exists(marker()));
    }
}

TEST(RemoveResetMarker, AMissingMarkerCountsAsRemoved)
{
    test::TempDir dir;
    EXPECT_EQ(outcome(remove_reset_marker(dir.path())), "ok");
    test::write_test_file(dir / "reset-pending", "acct-1");
    test::write_test_file(dir / "other", "stays");
    EXPECT_EQ(outcome(remove_reset_marker(dir.path())), "ok");
    EXPECT_FALSE(fs::exists(dir / "reset-pending"));
    EXPECT_TRUE(fs::exists(dir / "other"));

    fs::create_directories(dir / "reset-pending" / "inside");
    EXPECT_EQ(outcome(remove_reset_marker(dir.path())),
        std::string("Could not remove pending reset request: Is a directory"));
}

} // namespace
} // namespace zelvo::reset::testing
