// The loader the set-up routine hands to the coordinator: the account's "schedules.json" under the
// configuration folder, read by the strict loader.

#include "schedules/coordinator.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace zelvo::schedules {
namespace {

using zelvo::test::ScopedEnv;
using zelvo::test::TempDir;
using zelvo::test::write_test_file;

// The loader is made once and then called for each account, so every call below sees the
// environment as it stands at that call: the last call fails only because the variables are
// cleared after the loader was made.
TEST(ScheduleStoreLoader, ReadsTheAccountsFileInItsConfigFolder)
{
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
    zelvo::test::LiveApp live;
    auto loader = make_schedule_store_loader(live.app());
    auto folder = config / "com.korvan.zelvo" / "accounts";

    // An account with no file yet gives an empty store at the path it would use, not an error.
    auto fresh = loader(account::validate_account_id("new-account").value());
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(fresh->path(), folder / "new-account" / "schedules.json");
    EXPECT_TRUE(fresh->schedules().empty());

    write_test_file(folder / "u1" / "schedules.json",
        R"({"version": 1, "runs": {}, "schedules": {"s": {"checked_through": "2026-03-02T08:00:00Z", "schedule": )"
        R"({"id": "s", "timing_revision": 1, "enabled": true, "missed_run_policy": "catch_up", )"
        R"("timing": {"kind": "daily", "time": "07:00", "timezone": "Europe/Zurich"}}}}})");
    auto stored = loader(account::validate_account_id("u1").value());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->schedules().size(), 1u);

    // A version written as a string rather than a number is reported as a missing version.
    write_test_file(folder / "u2" / "schedules.json", R"({"version": "1"})");
    auto bad = loader(account::validate_account_id("u2").value());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid schedule storage: missing version");

    // With neither variable set there is no folder to look in, and the error names HOME.
    ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    auto nowhere = loader(account::validate_account_id("u1").value());
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().text(), "Could not find config directory: HOME is not set");
}

} // namespace
} // namespace zelvo::schedules
