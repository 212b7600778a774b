/*
 * Tests the account-change flow. switch_active_account moves a version and wakes observers.
 * apply_active_account runs its side effects only on a real change: it drops a pending browser
 * hand-off, empties the skill cache, logs, and rebuilds the connector set. The set, clear, sync
 * and ask commands are gated on the webview label. Fixture builds a live headless application
 * holding the shared states those side effects reach, and record_lines turns captured log records
 * into comparable text. Each test sets ZELVO_E2E_TESTING through ScopedEnv: unset for normal mode,
 * or "1" for the mode in which applying an account is expected to do nothing.
 */
#include "app/account_change.h"

#include "browser_login/pending_handoff.h"
#include "core/log.h"
#include "core/runtime.h"
#include "shell/app_inner.h"
#include "skills/skill_cache.h"
#include "support/log_capture.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "tools/assembly/connector_set.h"
#include "tools/registry/tool_registry.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::app {
namespace {

using namespace account;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Unwraps the validation result directly, so it is only used with literals the tests expect to be
// valid ids; invalid text is exercised through the commands instead.
AccountId id(std::string_view text)
{
    return validate_account_id(text).value();
}

// "target LEVEL message" of each record captured so far. The fixture has no secure storage, so every build of the
// connector set also warns once for each connector that keeps secrets (mail, Luminance);
// tests/app/connector_set_test.cpp checks those lines, and they are left out here.
std::vector<std::string> record_lines(const test::LogCapture& log)
{
    // Indexed by the log level cast to int, so the order here has to follow the level enum from
    // TRACE at 0 to ERROR at 4.
    static constexpr const char* kLevels[] = { "TRACE", "DEBUG", "INFO", "WARN", "ERROR" };
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
        // Matched by prefix because the rest of each such message names the connector being
        // skipped, which varies with the connector set.
        if (record.message.starts_with("secure storage is unavailable; not connecting "))
            continue;
        // For example, target "zelvo_lib::account", level INFO and message "active account is now
        // A" become "zelvo_lib::account INFO active account is now A".
        out.push_back(record.target + " " + kLevels[static_cast<int>(record.level)] + " " + record.message);
    }
    return out;
}

// An application with the state the account change reaches: the active account, a pending browser hand-off
// and a skill cache whose runtime root is a real folder.
// The application runs on the headless backend: the connector set build announces its change to the pages later.
struct Fixture {
    // Runs after every member below is initialised, so each test starts with a file for the
    // account change to delete and a hand-off for it to drop.
    Fixture()
    {
        fill_skill_root();
        start_sign_in();
    }

    // Writing the file creates the bundle folder under root; the tests then expect root itself,
    // not just the file, to be gone after a change.
    void fill_skill_root() { test::write_test_file(root / "bundle/script.sh", "echo hi"); }
    // Only whether a hand-off is pending is checked, so the selector, the 32 secret bytes and the
    // state text are arbitrary.
    void start_sign_in() { handoff->set(browser_login::PendingFork { "selector", core::SecretBytes(32), "state" }); }
    // block_on drives the coroutine to completion on the test thread, so every check after apply
    // sees all of its side effects.
    void apply(std::optional<AccountId> account) { core::block_on(apply_active_account(app, std::move(account))); }
    std::optional<AccountId> owner() { return cache->owner(); }

    // Member order matters: dir must exist before config_home and root are built from it, and
    // every shared state must exist before live takes them.
    TempDir dir;
    // Points the config home into the temporary folder for as long as the fixture lives, and
    // restores it when the fixture is destroyed.
    ScopedEnv config_home { "XDG_CONFIG_HOME", (dir / "config").c_str() };
    fs::path root = dir / "skill-runtime";
    std::shared_ptr<ActiveAccount> active = std::make_shared<ActiveAccount>();
    std::shared_ptr<browser_login::PendingHandoff> handoff = std::make_shared<browser_login::PendingHandoff>();
    // The cache is rooted at root, the folder the account change is expected to delete; owner()
    // later reports which account it was emptied for.
    std::shared_ptr<skills::SkillCache> cache = std::make_shared<skills::SkillCache>(root, std::nullopt, true);
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    // The connector set reads the same ActiveAccount the application manages and registers into
    // the same registry, so its log line follows each switch.
    std::shared_ptr<tools::assembly::ConnectorSet> set
        = std::make_shared<tools::assembly::ConnectorSet>(active, registry);
    // The application manages all five states, which is how apply_active_account finds each one
    // without being handed it.
    test::LiveApp live { { .states = { active, handoff, cache, registry, set } } };
    shell::App app = live.app();
};

// Each step switches to a value and expects: whether it changed, the version afterwards, the
// stored id, and the observer's flag. The version counts only real changes: none to none at the
// start stays 0, and A to A keeps 1.
TEST(ActiveAccount, VersionMovesOnlyOnRealChanges)
{
    ActiveAccount active;
    auto observer = active.subscribe();
    struct Step {
        std::optional<std::string> value;
        bool changed;
        std::uint64_t version;
    };
    const Step steps[] = {
        { std::nullopt, false, 0 },
        { "A", true, 1 },
        { "A", false, 1 },
        { "B", true, 2 },
        { std::nullopt, true, 3 },
        { std::nullopt, false, 3 },
        { "A", true, 4 },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.value.value_or("(none)"));
        std::optional<AccountId> value;
        if (step.value)
            value = id(*step.value);
        EXPECT_EQ(switch_active_account(active, value), step.changed);
        EXPECT_EQ(active.version(), step.version);
        EXPECT_EQ(active_account_id(active), value);
        // The observer's flag mirrors the switch's return value; borrow_and_update then marks the
        // value as seen, so the next step starts with the flag cleared.
        EXPECT_EQ(observer.has_changed(), step.changed);
        observer.borrow_and_update();
    }
}

// Three observers each wait in their own task, and a single switch must wake all of them, not just
// the first.
TEST(ActiveAccount, WakesEveryWaitingObserver)
{
    ActiveAccount active;
    std::vector<AccountObserver> observers { active.subscribe(), active.subscribe(), active.subscribe() };
    std::vector<core::OneshotReceiver<std::optional<AccountId>>> seen;
    for (auto& observer : observers) {
        auto [tx, rx] = core::make_oneshot<std::optional<AccountId>>();
        seen.push_back(std::move(rx));
        // The task holds the observer by reference; the vector is never resized after it is built,
        // and the test waits on every receiver before it ends.
        core::spawn(
            [](AccountObserver& observer, core::OneshotSender<std::optional<AccountId>> tx) -> core::Task<void> {
                // If changed() fails, the sender is dropped unsent, and the receiver below turns
                // that into the "not woken" failure.
                if (co_await observer.changed())
                    tx.send(observer.borrow_and_update());
            }(observer, std::move(tx)));
    }
    ASSERT_TRUE(switch_active_account(active, id("A")));
    for (auto& rx : seen) {
        auto value = core::block_on(
            [](core::OneshotReceiver<std::optional<AccountId>>& rx) -> core::Task<Result<std::optional<AccountId>>> {
                auto got = co_await rx.recv();
                if (!got)
                    co_return fail("the observer was not woken");
                co_return *got;
            }(rx));
        ASSERT_TRUE(value) << value.error().text();
        EXPECT_EQ(*value, id("A"));
    }
}

// Walks none to A, A to A, A to none, none to B and B to C, checking the hand-off, the skill root,
// the cache owner and the log after the steps.
TEST(ApplyActiveAccount, RunsTheSideEffectsOfEachRealChangeInOrder)
{
    // Passing nullptr unsets the variable for the test's scope, so the normal path runs whatever
    // the surrounding environment holds.
    ScopedEnv normal_mode("ZELVO_E2E_TESTING", nullptr);
    test::LogCapture log;
    Fixture f;

    // None to A: the hand-off is dropped, the skill cache emptied for A, then the log and the connector set.
    f.apply(id("A"));
    EXPECT_EQ(active_account_id(*f.active), id("A"));
    EXPECT_FALSE(f.handoff->is_pending());
    // The whole runtime root is removed, not just the bundle inside it.
    EXPECT_FALSE(fs::exists(f.root));
    EXPECT_EQ(f.owner(), id("A"));
    EXPECT_EQ(record_lines(log),
        (std::vector<std::string> { "zelvo_lib::account INFO active account is now A",
            "zelvo_lib::tools INFO connectors now serving account A" }));

    // A again: nothing at all.
    f.start_sign_in();
    f.fill_skill_root();
    f.apply(id("A"));
    EXPECT_TRUE(f.handoff->is_pending());
    EXPECT_TRUE(fs::exists(f.root / "bundle/script.sh"));
    EXPECT_EQ(f.active->version(), 1u);
    // Still two lines means neither the account nor the connector set logged anything for the
    // repeated A.
    EXPECT_EQ(record_lines(log).size(), 2u);

    // A to none: a sign-in under way stays pending; the cache is emptied and forgets its owner.
    f.apply(std::nullopt);
    EXPECT_EQ(active_account_id(*f.active), std::nullopt);
    EXPECT_TRUE(f.handoff->is_pending());
    EXPECT_FALSE(fs::exists(f.root));
    EXPECT_EQ(f.owner(), std::nullopt);

    // None to B, then B to C: each drops the hand-off.
    f.apply(id("B"));
    EXPECT_FALSE(f.handoff->is_pending());
    f.start_sign_in();
    f.apply(id("C"));
    EXPECT_FALSE(f.handoff->is_pending());
    EXPECT_EQ(f.owner(), id("C"));

    // Each change logs the account line before the connector line; clearing logs its own pair, and
    // the tools line says that no connectors are registered.
    EXPECT_EQ(record_lines(log),
        (std::vector<std::string> { "zelvo_lib::account INFO active account is now A",
            "zelvo_lib::tools INFO connectors now serving account A", "zelvo_lib::account INFO active account cleared",
            "zelvo_lib::tools INFO no account signed in; no connectors registered",
            "zelvo_lib::account INFO active account is now B", "zelvo_lib::tools INFO connectors now serving account B",
            "zelvo_lib::account INFO active account is now C",
            "zelvo_lib::tools INFO connectors now serving account C" }));
}

// Checks that apply_active_account tolerates an application missing some states: the steps whose
// state is absent are skipped.
TEST(ApplyActiveAccount, LeavesOutWhatIsNotThere)
{
    ScopedEnv normal_mode("ZELVO_E2E_TESTING", nullptr);
    // Without a skill cache the other steps still run.
    shell::App app(std::make_shared<shell::AppInner>());
    auto active = std::make_shared<ActiveAccount>();
    app.manage(active);
    core::block_on(apply_active_account(app, id("A")));
    EXPECT_EQ(active_account_id(*active), id("A"));

    // Without an active account nothing happens, not even the hand-off.
    shell::App bare(std::make_shared<shell::AppInner>());
    auto handoff = std::make_shared<browser_login::PendingHandoff>();
    bare.manage(handoff);
    handoff->set(browser_login::PendingFork { "s", core::SecretBytes(32), "t" });
    core::block_on(apply_active_account(bare, id("A")));
    EXPECT_TRUE(handoff->is_pending());
}

// With ZELVO_E2E_TESTING set to "1", applying leaves the account, the hand-off and the skill files
// as they were.
TEST(ApplyActiveAccount, DoesNothingInTestMode)
{
    ScopedEnv test_mode("ZELVO_E2E_TESTING", "1");
    Fixture f;
    // Switches directly, bypassing apply_active_account, so the test starts from a signed-in
    // account rather than none.
    ASSERT_TRUE(switch_active_account(*f.active, id("e2e-test-account")));
    f.apply(id("A"));
    f.apply(std::nullopt);
    EXPECT_EQ(active_account_id(*f.active), id("e2e-test-account"));
    EXPECT_TRUE(f.handoff->is_pending());
    EXPECT_TRUE(fs::exists(f.root / "bundle/script.sh"));

    // The commands still succeed, and an invalid id still fails with its text.
    auto set = core::block_on(set_active_account(f.app, "zelvo-window", "B"));
    ASSERT_TRUE(set) << set.error().text();
    auto bad = core::block_on(set_active_account(f.app, "zelvo-window", "not valid"));
    ASSERT_FALSE(bad);
    // Validation still runs in test mode; the error names the offending character, here the space.
    EXPECT_EQ(bad.error().text(), "account id contains an unexpected character: ' '");
    EXPECT_EQ(active_account_id(*f.active), id("e2e-test-account"));
    // Signed-in status is reported as a JSON boolean, and it stays true because the commands above
    // changed nothing.
    EXPECT_EQ(is_account_signed_in(*f.active), core::Json(true));
}

// A report that fails validation clears the account as well as returning the error.
TEST(SyncReportedAccount, AnInvalidReportSignsOutAndFails)
{
    ScopedEnv normal_mode("ZELVO_E2E_TESTING", nullptr);
    test::LogCapture log;
    Fixture f;
    f.apply(id("A"));

    // Records 0 and 1 come from the switch to A. The empty report adds the warning, the cleared
    // line and the connector build that follows, five in all.
    auto synced = core::block_on(sync_reported_account(f.app, ""));
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().text(), "account id has an unexpected length: 0");
    EXPECT_EQ(active_account_id(*f.active), std::nullopt);
    auto records = record_lines(log);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(
        records[2], "zelvo_lib::account WARN rejected a reported account: account id has an unexpected length: 0");
    EXPECT_EQ(records[3], "zelvo_lib::account INFO active account cleared");

    // Absent: nothing happens. Present: the same as a report.
    ASSERT_TRUE(core::block_on(sync_optional_account(f.app, std::nullopt)));
    EXPECT_EQ(active_account_id(*f.active), std::nullopt);
    ASSERT_TRUE(core::block_on(sync_optional_account(f.app, std::string("B"))));
    EXPECT_EQ(active_account_id(*f.active), id("B"));
    // A 129-character id fails on its length and, like the empty one, signs out the B set just
    // before.
    auto bad = core::block_on(sync_optional_account(f.app, std::string(129, 'x')));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "account id has an unexpected length: 129");
    EXPECT_EQ(active_account_id(*f.active), std::nullopt);
}

// Only the exact label "zelvo-window" is admitted; the check is case-sensitive, an empty label is
// refused, and each refusal logs one warning.
TEST(AccountCommands, OnlyTheMainWebviewReportsTheAccount)
{
    ScopedEnv normal_mode("ZELVO_E2E_TESTING", nullptr);
    test::LogCapture log;
    Fixture f;
    struct Case {
        std::string label;
        std::string error; // empty: admitted
    };
    const Case cases[] = {
        { "zelvo-window", "" },
        { "settings-overlay", "only the main webview may report the account, not \"settings-overlay\"" },
        { "Zelvo-window", "only the main webview may report the account, not \"Zelvo-window\"" },
        { "", "only the main webview may report the account, not \"\"" },
        { "a\"b\\c\nd", "only the main webview may report the account, not \"a\\\"b\\\\c\\nd\"" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto checked = require_account_webview(c.label);
        // Admitted labels map to the empty string, so one comparison covers both outcomes.
        EXPECT_EQ(checked ? "" : checked.error().text(), c.error);
    }
    auto records = record_lines(log);
    // Four warnings, one for each refused label of the table; the admitted one logs nothing here.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], "zelvo_lib::account WARN refused an account report from webview \"settings-overlay\"");
    EXPECT_EQ(records[3], "zelvo_lib::account WARN refused an account report from webview \"a\\\"b\\\\c\\nd\"");

    // A refused report leaves the value as it was.
    auto refused = core::block_on(set_active_account(f.app, "settings-overlay", "A"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "only the main webview may report the account, not \"settings-overlay\"");
    EXPECT_EQ(active_account_id(*f.active), std::nullopt);
    // Clearing is gated on the same label check as setting.
    auto refused_clear = core::block_on(clear_active_account(f.app, "search"));
    ASSERT_FALSE(refused_clear);
}

// Both commands reply with JSON null on success; asking reads the signed-in state as a JSON
// boolean.
TEST(AccountCommands, SetClearAndAsk)
{
    ScopedEnv normal_mode("ZELVO_E2E_TESTING", nullptr);
    Fixture f;
    EXPECT_EQ(is_account_signed_in(*f.active), core::Json(false));

    auto set = core::block_on(set_active_account(f.app, "zelvo-window", "A"));
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(*set, core::Json(nullptr));
    EXPECT_EQ(active_account_id(*f.active), id("A"));
    EXPECT_EQ(is_account_signed_in(*f.active), core::Json(true));

    auto cleared = core::block_on(clear_active_account(f.app, "zelvo-window"));
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, core::Json(nullptr));
    EXPECT_EQ(is_account_signed_in(*f.active), core::Json(false));

    // Clearing when nobody is signed in replies null and changes nothing.
    auto version = f.active->version();
    ASSERT_TRUE(core::block_on(clear_active_account(f.app, "zelvo-window")));
    EXPECT_EQ(f.active->version(), version);
}

// spawn_clear_active_account returns at once; the test waits on an observer to know the clear has
// happened.
TEST(SpawnClearActiveAccount, SignsOutInTheBackground)
{
    ScopedEnv normal_mode("ZELVO_E2E_TESTING", nullptr);
    Fixture f;
    f.apply(id("A"));
    // Subscribed after the switch to A, so only the background clear can wake it.
    auto observer = f.active->subscribe();
    spawn_clear_active_account(f.app);
    auto woke = core::block_on(
        [](AccountObserver& observer) -> core::Task<Result<void>> { co_return co_await observer.changed(); }(observer));
    ASSERT_TRUE(woke) << woke.error().text();
    EXPECT_EQ(active_account_id(*f.active), std::nullopt);
}

} // namespace
} // namespace zelvo::app

namespace zelvo::app {
namespace {

using namespace account;

// Account changes that race each other still end with the connector set of the account that is active: the
// last connector build of every round names the final account.
TEST(ApplyActiveAccount, RacingSwitchesEndWithTheActiveAccountsConnectors)
{
    // Two switches race in each round, and the round passes whichever account wins, as long as the
    // last connector build names it.
    ScopedEnv normal_mode("ZELVO_E2E_TESTING", nullptr);
    // Twenty rounds give the race several chances to interleave differently.
    for (int round = 0; round < 20; ++round) {
        test::LogCapture log;
        Fixture fixture;
        // Atomic because the spawned tasks may finish on threads other than the test thread.
        std::atomic<int> done { 0 };
        // Captures by reference; this is sound only because the loop below spins until both tasks
        // have finished.
        auto switch_to = [&](std::string name) -> core::Task<void> {
            co_await apply_active_account(fixture.app, id(name));
            ++done;
        };
        core::spawn(switch_to("A"));
        core::spawn(switch_to("B"));
        // Yields rather than blocking, so the waiting does not hold up the spawned tasks.
        while (done.load() < 2)
            std::this_thread::yield();
        auto active = active_account_id(*fixture.active);
        ASSERT_TRUE(active);
        std::string last_build;
        // Keeps the word after the last space of each connector build line, so the last build
        // wins; for example "connectors now serving account B" gives "B".
        for (const auto& record : record_lines(log))
            if (record.find("connectors now serving account") != std::string::npos)
                last_build = record.substr(record.rfind(' ') + 1);
        EXPECT_EQ(last_build, active->str()) << "round " << round;
    }
}

} // namespace
} // namespace zelvo::app
