/*
 * Tests the command that schedules a local configuration reset and the dialog shown when a reset
 * failed at start-up. They run against real folders from `ResetFolders` and a `LiveApp` shell
 * whose dialogs answer from a script. `ResetCommand::start` builds the shell and registers an
 * `ActiveAccount`. `run` blocks on the command and turns its reply into one string, and `dialogs`
 * collects the dialog lines the shell emitted. Each test checks the marker file, the exit code and
 * the restart flag. `ResetFailedDialog` drives `show_reset_failed_dialog` and
 * `complete_pending_reset` across simulated restarts.
 */
#include "reset_fixture.h"

#include "account/active_account.h"
#include "core/runtime.h"
#include "support/log_capture.h"
#include "support/shell/live_app.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::reset::testing {
namespace {

// Shared by the expected dialog line and the exact-text test at the end, so both compare against
// the same bytes.
const std::string kConfirmationMessage
    = "This resets tool permissions and removes connector configurations and saved credentials for your current "
      "account on this device. You\xE2\x80\x99ll need to reconnect your connectors.\n\nZelvo will restart.";

// The JSON line the shell emits for the confirmation dialog. The kind is written as the lowercase
// string and the buttons keep their order.
core::Json confirmation_line()
{
    return core::Json { { "dialog",
        core::Json { { "title", "Reset account configuration?" }, { "message", kConfirmationMessage },
            { "kind", "warning" }, { "buttons", core::Json::array({ "Reset and restart", "Cancel" }) } } } };
}

// Used only with ids the tests know to be valid, so the value is taken without checking.
account::AccountId id(std::string_view text)
{
    return account::validate_account_id(text).value();
}

// The shell gets two webviews, one labelled like the caller the command accepts. Scripted answers
// are used in order: true picks the first button ("Reset and restart", "Retry later"), false the
// second.
test::LiveAppOptions answering(std::vector<bool> answers)
{
    return { .webviews = { { "zelvo-window" }, { "settings-overlay" } }, .dialog_answers = std::move(answers) };
}

// The command's reply as one comparable value: the JSON text, or "error: <text>".
std::string reply_of(const Result<core::Json>& reply)
{
    // A success is dumped as JSON, so the command's empty success reads "null".
    return reply ? reply->dump() : "error: " + reply.error().text();
}

// Each test gets a fresh shell and account state through `start`, and the command through `run`.
class ResetCommand : public ResetFolders {
protected:
    // A shell whose dialogs answer as given, with the active account set to `signed_in`.
    test::LiveApp& start(std::vector<bool> answers, std::optional<std::string_view> signed_in = "acct-1")
    {
        // `emplace` replaces any earlier shell, so a test may call `start` once per loop case with
        // clean dialog lines and restart flag.
        m_shell.emplace(answering(std::move(answers)));
        // A new account object per start keeps switches made by an earlier case or hook from
        // leaking in.
        active = std::make_shared<account::ActiveAccount>();
        if (signed_in)
            account::switch_active_account(*active, id(*signed_in));
        // The app is also given the account state, alongside the pointer `run` passes to the
        // command.
        m_shell->app().manage(active);
        return *m_shell;
    }

    // `block_on` waits for the asynchronous command to finish before the reply is compared.
    std::string run(std::string caller = "settings-overlay")
    {
        return reply_of(core::block_on(reset_local_configuration(m_shell->app(), active, std::move(caller))));
    }

    // Every emitted line that has a "dialog" key, in the order shown.
    std::vector<core::Json> dialogs() const { return m_shell->lines_with("dialog"); }

    std::shared_ptr<account::ActiveAccount> active;
    std::optional<test::LiveApp> m_shell;
};

TEST_F(ResetCommand, ConfirmedWritesTheMarkerWholeAndRestarts)
{
    auto& shell = start({ true });
    // A confirmed reset replies with an empty success, which `reply_of` prints as "null".
    EXPECT_EQ(run(), "null");
    EXPECT_EQ(dialogs(), std::vector { confirmation_line() });
    // The marker holds exactly the active account's id, with nothing appended.
    EXPECT_EQ(test::read_test_file(marker()), "acct-1");
    // Masking with `perms::all` keeps only the permission bits, which must be owner read and write
    // alone (0600).
    EXPECT_EQ(fs::status(marker()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // `wait_for_exit` gives the exit code, and a confirmed reset exits with 0 and asks for a
    // restart.
    EXPECT_EQ(shell.wait_for_exit(), std::optional<int>(0));
    EXPECT_TRUE(shell.restart_requested());
    // Nothing is deleted by the command itself.
    EXPECT_FALSE(exists(config() / "accounts"));
}

// An existing marker for another account is overwritten whole, not appended to.
TEST_F(ResetCommand, ConfirmedReplacesAnEarlierMarker)
{
    test::write_test_file(marker(), "acct-old");
    start({ true });
    EXPECT_EQ(run(), "null");
    EXPECT_EQ(test::read_test_file(marker()), "acct-1");
}

// Each refusal must reply with an error before any dialog is shown, and must leave no marker and
// no restart.
TEST_F(ResetCommand, RefusalsComeBeforeAnyDialog)
{
    struct Case {
        const char* name;
        std::string caller;
        std::optional<std::string_view> signed_in;
        bool register_account;
        std::string reply;
    };
    // The second row shows that the caller label must match exactly: a label that only begins with
    // "settings-overlay" is refused.
    const Case cases[] = {
        { "from the main webview", "zelvo-window", "acct-1", true,
            "error: Local configuration can only be reset from Settings" },
        { "from a label that only starts right", "settings-overlay-2", "acct-1", true,
            "error: Local configuration can only be reset from Settings" },
        { "no account signed in", "settings-overlay", std::nullopt, true,
            "error: Sign in to reset account configuration" },
        { "no account state at all", "settings-overlay", std::nullopt, false,
            "error: Sign in to reset account configuration" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new shell per case, so dialog lines and the restart flag start empty.
        m_shell.emplace(answering({ true }));
        // When this is false, no account state is registered with the app for the case.
        if (c.register_account) {
            active = std::make_shared<account::ActiveAccount>();
            if (c.signed_in)
                account::switch_active_account(*active, id(*c.signed_in));
            m_shell->app().manage(active);
        }
        EXPECT_EQ(run(c.caller), c.reply);
        EXPECT_TRUE(dialogs().empty());
        EXPECT_FALSE(exists(marker()));
        EXPECT_FALSE(m_shell->restart_requested());
    }
}

// Declining is not an error: the reply is still "null", but no marker is written and the account
// stays signed in.
TEST_F(ResetCommand, DeclinedRepliesNullAndChangesNothing)
{
    auto& shell = start({ false });
    EXPECT_EQ(run(), "null");
    EXPECT_EQ(dialogs(), std::vector { confirmation_line() });
    EXPECT_FALSE(exists(marker()));
    EXPECT_FALSE(shell.restart_requested());
    EXPECT_EQ(account::active_account_id(*active), std::optional(id("acct-1")));
}

// The account is re-checked after the user answers, so a switch during the dialog cancels the
// reset.
TEST_F(ResetCommand, AnAccountChangeWhileTheDialogIsOpenStopsTheReset)
{
    struct Case {
        const char* name;
        std::optional<std::string_view> switched_to;
    };
    const Case cases[] = { { "another account", "acct-2" }, { "signed out", std::nullopt } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& shell = start({ true });
        // The switch happens while the dialog is shown, before the user's answer arrives.
        shell.set_line_hook([&](const core::Json& line) {
            if (line.contains("dialog"))
                account::switch_active_account(
                    *active, c.switched_to ? std::optional(id(*c.switched_to)) : std::nullopt);
        });
        // The answer was "Reset and restart", yet the changed account turns it into this error.
        EXPECT_EQ(run(), "error: The active account changed. Please try resetting again.");
        // Only the confirmation dialog appears: the error goes back as the reply, not as a second
        // dialog.
        EXPECT_EQ(dialogs().size(), 1u);
        EXPECT_FALSE(exists(marker()));
        EXPECT_FALSE(shell.restart_requested());
    }
}

// Each block is its own scope, so the `ScopedEnv` guards restore the variables before the next
// case.
TEST_F(ResetCommand, FailuresToWriteTheMarkerAreTheReply)
{
    {
        SCOPED_TRACE("no configuration folder can be found");
        // With both variables unset no configuration folder can be located, and the error names
        // HOME.
        test::ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
        test::ScopedEnv no_home("HOME", nullptr);
        start({ true });
        EXPECT_EQ(run(), "error: Could not find config directory: HOME is not set");
        EXPECT_FALSE(m_shell->restart_requested());
    }
    {
        SCOPED_TRACE("the configuration folder cannot be made");
        // A file where the configuration folder should go makes creating that folder fail with
        // "Not a directory".
        test::write_test_file(m_dir / "config", "a file where the folder should be");
        start({ true });
        EXPECT_EQ(run(), "error: Could not prepare reset: Not a directory");
        EXPECT_FALSE(m_shell->restart_requested());
    }
    {
        SCOPED_TRACE("the marker cannot be written");
        // The blocking file is removed so the folder can be made, and a directory at the marker's
        // path makes writing the marker fail.
        fs::remove(m_dir / "config");
        fs::create_directories(marker() / "a folder in the way");
        start({ true });
        EXPECT_EQ(run(), "error: Could not schedule reset: Is a directory");
        // The failed write leaves the directory in the marker's place as it was.
        EXPECT_TRUE(fs::is_directory(marker()));
        EXPECT_FALSE(m_shell->restart_requested());
    }
}

// The failure road after a completion failed at start-up.
class ResetFailedDialog : public ResetFolders {
protected:
    // No account state is registered here, since the failure dialog runs without one.
    test::LiveApp& start(std::vector<bool> answers)
    {
        m_shell.emplace(answering(std::move(answers)));
        return *m_shell;
    }

    // Captures log records so the tests can check what was written under `kLogTarget`.
    test::LogCapture log;
    std::optional<test::LiveApp> m_shell;
};

// The failure dialog's JSON line, with `reason` placed into the fixed message text.
core::Json failure_line(std::string reason)
{
    return core::Json { { "dialog",
        core::Json { { "title", "Reset failed" },
            { "message",
                "Could not reset local configuration: " + reason
                    + "\n\nRetry later closes Zelvo and retries the reset on the next launch. Cancel reset reopens "
                      "Zelvo without retrying. Changes already made will remain." },
            { "kind", "error" }, { "buttons", core::Json::array({ "Retry later", "Cancel reset" }) } } } };
}

// "Retry later" exits with code 1 and no restart, keeps the marker for the next launch and logs
// nothing.
TEST_F(ResetFailedDialog, RetryLaterExitsWithCodeOneAndKeepsTheMarker)
{
    write_marker("acct-1");
    auto& shell = start({ true });
    show_reset_failed_dialog(shell.app(), "Cannot reset configuration through a linked accounts directory");
    EXPECT_EQ(shell.wait_for_exit(), std::optional<int>(1));
    EXPECT_FALSE(shell.restart_requested());
    EXPECT_EQ(shell.lines_with("dialog"),
        std::vector { failure_line("Cannot reset configuration through a linked accounts directory") });
    EXPECT_EQ(test::read_test_file(marker()), "acct-1");
    EXPECT_TRUE(log.records_of(kLogTarget).empty());
}

TEST_F(ResetFailedDialog, CancelResetRemovesTheMarkerAndRestartsWhatWasDeletedStaysDeleted)
{
    // Runs once with "Cancel reset" answered and once with no answer at all. Both must cancel the
    // reset.
    for (bool closed : { false, true }) {
        SCOPED_TRACE(closed ? "dialog closed" : "Cancel reset");
        // A completion that deleted the secrets, then failed at the account folder.
        lay_out_account("acct-1");
        auto path = account("acct-1");
        // 140 nested "d" folders under the account folder make the completion fail there after the
        // secrets are gone, as the two assertions below confirm.
        for (int i = 0; i < 140; ++i)
            path /= "d";
        fs::create_directories(path);
        write_marker("acct-1");
        // The completion reads the marker just written and returns an error, which the dialog
        // below shows as its reason.
        auto failed = complete_pending_reset();
        ASSERT_FALSE(failed);
        ASSERT_FALSE(exists(secrets("acct-1")));

        // No scripted answer is what closing the dialog answers.
        auto& shell = start(closed ? std::vector<bool> {} : std::vector<bool> { false });
        show_reset_failed_dialog(shell.app(), failed.error().text());
        // Cancelling exits with 0 and asks for a restart, after removing the marker.
        EXPECT_EQ(shell.wait_for_exit(), std::optional<int>(0));
        EXPECT_TRUE(shell.restart_requested());
        EXPECT_FALSE(exists(marker()));
        EXPECT_EQ(shell.lines_with("dialog"), std::vector { failure_line(failed.error().text()) });

        // The next start finds no marker: it deletes nothing more and restores nothing.
        EXPECT_EQ(outcome(complete_pending_reset()), "ok");
        EXPECT_FALSE(exists(secrets("acct-1")));
        // The deep folder is still there and the secrets stay gone, so the cancel neither finished
        // nor undid the partial reset.
        EXPECT_TRUE(exists(path));
        // Cleared so the next loop case lays out the account from scratch.
        fs::remove_all(account("acct-1"));
    }
}

TEST_F(ResetFailedDialog, ACancelThatCannotRemoveTheMarkerSaysSoAndExitsWithCodeOne)
{
    // A non-empty directory at the marker's path makes removing the marker fail.
    fs::create_directories(marker() / "inside");
    // False picks "Cancel reset" on the failure dialog. True then answers the second, button-less
    // error dialog.
    auto& shell = start({ false, true });
    show_reset_failed_dialog(shell.app(), "boom");
    EXPECT_EQ(shell.wait_for_exit(), std::optional<int>(1));
    EXPECT_FALSE(shell.restart_requested());
    const std::string text = "Could not remove pending reset request: Is a directory";
    EXPECT_EQ(shell.lines_with("dialog"),
        (std::vector { failure_line("boom"),
            core::Json { { "dialog",
                core::Json { { "title", "Could not cancel reset" }, { "message", text }, { "kind", "error" },
                    { "buttons", core::Json::array() } } } } }));
    // The same text as the dialog is logged once, at error level, under the reset target.
    const test::CapturedRecord logged { log::Level::Error, std::string(kLogTarget),
        "could not cancel local configuration reset: " + text };
    EXPECT_EQ(log.records_of(kLogTarget), std::vector { logged });
}

// Retry later, then a start that can complete: the whole completion runs again from the marker.
TEST_F(ResetFailedDialog, TheStartAfterRetryLaterRunsTheWholeCompletionAgain)
{
    // The accounts folder is replaced by a link to a folder outside the configuration, which the
    // completion refuses to delete through.
    lay_out_account("acct-1");
    fs::remove_all(config() / "accounts");
    test::write_test_file(outside("accounts") / "acct-1" / "settings.json", "{}");
    fs::create_symlink(outside("accounts"), config() / "accounts");
    write_marker("acct-1");

    auto failed = complete_pending_reset();
    ASSERT_FALSE(failed);
    auto& shell = start({ true });
    show_reset_failed_dialog(shell.app(), failed.error().text());
    // "Retry later" exits with code 1 and leaves the marker for the next start.
    EXPECT_EQ(shell.wait_for_exit(), std::optional<int>(1));

    // The user puts a real folder back; the next start completes the reset.
    fs::remove(config() / "accounts");
    lay_out_account("acct-1");
    // With a real accounts folder the marker drives a full completion: account folder, secrets and
    // marker all go.
    EXPECT_EQ(outcome(complete_pending_reset()), "ok");
    EXPECT_FALSE(exists(account("acct-1")));
    EXPECT_FALSE(exists(secrets("acct-1")));
    EXPECT_FALSE(exists(marker()));
    // Nothing under the link's old target was deleted.
    EXPECT_TRUE(exists(outside("accounts") / "acct-1" / "settings.json"));
}

// Checks the dialog description itself, independent of how the shell prints it.
TEST(ResetDialogs, ConfirmationTextsAreExact)
{
    auto dialog = confirmation_dialog();
    EXPECT_EQ(dialog.title, "Reset account configuration?");
    EXPECT_EQ(dialog.message, kConfirmationMessage);
    EXPECT_EQ(dialog.kind, shell::MessageKind::Warning);
    EXPECT_EQ(dialog.buttons, (std::vector<std::string> { "Reset and restart", "Cancel" }));
}

} // namespace
} // namespace zelvo::reset::testing
