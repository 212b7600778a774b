/*
 * Carries out a reset of one account's local configuration in two runs of the program. The
 * settings command asks for confirmation on the blocking pool, checks that the active account has
 * not changed, writes the marker holding the account id and restarts. At the next start,
 * complete_pending_reset reads and validates the marker, refuses a linked accounts directory,
 * deletes the account's secrets folder and account directory, and removes the marker only at the
 * end, so an earlier failure leaves it in place for a retry. The failure dialog's answer either
 * exits with the marker kept or removes it and restarts.
 */
#include "reset/reset.h"

#include "account/account_id.h"
#include "account/active_account.h"
#include "core/boundary.h"
#include "core/files.h"
#include "core/log.h"
#include "core/remove_tree.h"
#include "paths/paths.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/window_labels.h"
#include "tools/auth/secret_store.h"

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::reset {

namespace {

using core::Json;

// Name of the accounts directory inside the configuration directory; a symbolic link here stops
// the reset before anything is deleted.
constexpr std::string_view kAccountsDirName = "accounts";

// Whether the bytes are UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing above
// U+10FFFF, no truncated sequence.
bool is_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        // Lead bytes C2–DF start two-byte sequences; C0 and C1 could only encode overlong ASCII,
        // so they fall to the final else and fail.
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            // After E0 the second byte must be A0–BF, which rules out overlong three-byte forms;
            // after ED it must be 80–9F, which rules out surrogates (ED A0 80 would be U+D800, and
            // A0 > 9F fails).
            lower = byte == 0xE0 ? 0xA0 : 0x80;
            upper = byte == 0xED ? 0x9F : 0xBF;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            // After F0 the second byte must be 90–BF, which rules out overlong forms; after F4 it
            // must be 80–8F, which keeps the value at or below U+10FFFF; F5 and above reach the
            // else.
            lower = byte == 0xF0 ? 0x90 : 0x80;
            upper = byte == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // A cut-off sequence fails here; for example, E2 82 at the end has length 3 but only 2
        // bytes left.
        if (i + length > bytes.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            // Only the first continuation byte has the narrowed range; every later one must be
            // 80–BF.
            unsigned char low = k == 1 ? lower : 0x80;
            unsigned char high = k == 1 ? upper : 0xBF;
            if (next < low || next > high)
                return false;
        }
        i += length;
    }
    return true;
}

// The entry's own metadata (a link is a link); nullopt when it does not exist.
Result<std::optional<struct stat>> inspect(const std::filesystem::path& path)
{
    struct stat status { };
    // lstat reports a symbolic link itself rather than its target, which lets callers see links
    // and not follow them.
    if (::lstat(path.c_str(), &status) == 0)
        return std::optional<struct stat>(status);
    // A missing entry is not an error; callers take it as "nothing to do, go on".
    if (errno == ENOENT)
        return std::optional<struct stat>();
    return fail(Error::from_errno(errno));
}

// Removes the account directory: a real directory with everything below it, anything else as that one entry.
Result<void> remove_account_dir(const std::filesystem::path& dir)
{
    auto found = inspect(dir);
    if (!found)
        return fail(fmt::format("Could not inspect {}: {}", dir.string(), found.error().text()));
    // Nothing is there, so this step succeeds, and a retried reset that already got this far goes
    // on.
    if (!*found)
        return {};
    // On lstat's result, a link to a directory is not S_ISDIR, so it is unlinked below and its
    // target is left alone.
    if (S_ISDIR((*found)->st_mode)) {
        if (auto removed = core::remove_tree(dir); !removed)
            return fail(fmt::format("Could not remove {}: {}", dir.string(), removed.error().text()));
        return {};
    }
    if (::unlink(dir.c_str()) != 0)
        return fail(fmt::format("Could not remove {}: {}", dir.string(), Error::from_errno(errno).text()));
    return {};
}

// The command's work after the confirmation: the marker, written whole. Blocking (file I/O).
Result<void> schedule_reset(const account::AccountId& account)
{
    auto config = TRY(paths::config_dir());
    // The configuration directory may not exist yet, so it is created before the marker is written
    // into it.
    if (auto made = core::create_directories(config); !made)
        return fail(fmt::format("Could not prepare reset: {}", made.error().text()));
    // The marker holds exactly the id's bytes with no line end, readable and writable by the owner
    // only.
    auto written = core::write_file_atomically(config / kMarkerFileName, account.view(),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (!written)
        return fail(fmt::format("Could not schedule reset: {}", written.error().text()));
    return {};
}

// Runs a dialog callback's body; nothing may unwind into the dialog service's thread.
template <typename F> void guarded(std::string_view where, F&& body) noexcept
{
    // `where` names the callback in guard_logged's records under kLogTarget.
    core::guard_logged(kLogTarget, where, std::forward<F>(body));
}

} // namespace

shell::MessageDialog confirmation_dialog()
{
    return shell::MessageDialog {
        .title = "Reset account configuration?",
        .message = "This resets tool permissions and removes connector configurations and saved credentials for "
                   "your current account on this device. You\u2019ll need to reconnect your connectors.\n\n"
                   "Zelvo will restart.",
        .kind = shell::MessageKind::Warning,
        .buttons = { "Reset and restart", "Cancel" },
    };
}

shell::MessageDialog failure_dialog(std::string_view reason)
{
    return shell::MessageDialog {
        .title = "Reset failed",
        .message = fmt::format("Could not reset local configuration: {}\n\nRetry later closes Zelvo and retries the "
                               "reset on the next launch. Cancel reset reopens Zelvo without retrying. Changes "
                               "already made will remain.",
            reason),
        .kind = shell::MessageKind::Error,
        .buttons = { "Retry later", "Cancel reset" },
    };
}

// The text becomes the message unchanged, with no reason prefix added.
shell::MessageDialog cancel_failure_dialog(std::string text)
{
    return shell::MessageDialog {
        .title = "Could not cancel reset",
        .message = std::move(text),
        .kind = shell::MessageKind::Error,
        .buttons = {},
    };
}

bool confirm_reset(const shell::App& app)
{
    return app.backend().dialogs().show_message_blocking(confirmation_dialog());
}

Result<void> remove_reset_marker(const std::filesystem::path& config_dir)
{
    auto marker = config_dir / kMarkerFileName;
    // A missing marker (ENOENT) counts as success, so this can run again after the marker is
    // already gone.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("Could not remove pending reset request: {}", Error::from_errno(errno).text()));
    return {};
}

Result<void> complete_pending_reset()
{
    auto config = TRY(paths::config_dir());

    // An error means the read failed; an empty optional means no reset is scheduled.
    auto content = core::read_file_if_exists(config / kMarkerFileName);
    if (!content)
        return fail(fmt::format("Could not read reset request: {}", content.error().text()));
    if (!*content)
        return {};
    // Encoding is checked before validation, so a non-UTF-8 marker gets its own message instead of
    // the account validation text.
    if (!is_utf8(**content))
        return fail("Could not read reset request: stream did not contain valid UTF-8");

    // The whole content is validated with nothing trimmed, so an id followed by a newline is
    // rejected.
    auto account = account::validate_account_id(**content);
    if (!account)
        return fail(fmt::format("Invalid account in reset request: {}", account.error().text()));

    auto accounts = inspect(config / kAccountsDirName);
    if (!accounts)
        return fail(fmt::format("Could not inspect accounts directory: {}", accounts.error().text()));
    // The link is refused before any deletion, so the account directory below it cannot lead the
    // deletion outside the configuration directory.
    if (*accounts && S_ISLNK((*accounts)->st_mode))
        return fail("Cannot reset configuration through a linked accounts directory");

    auto secrets_root = TRY(tools::auth::secrets_root_dir());
    // Secrets go first, then the account directory; either failure stops the reset with the marker
    // still in place.
    if (auto removed = core::remove_tree(tools::auth::account_secrets_dir(secrets_root, *account)); !removed)
        return fail(fmt::format("could not delete account credentials: {}", removed.error().text()));

    auto account_dir = TRY(paths::account_dir(account->view()));
    TRY(remove_account_dir(account_dir));

    // The marker goes last; since missing entries count as success, a retry after a partial
    // failure repeats the earlier steps without error.
    return remove_reset_marker(config);
}

void show_reset_failed_dialog(const shell::App& app, std::string reason)
{
    // `app` is captured by value because the callback runs later on the dialog service's thread,
    // after this function has returned.
    app.backend().dialogs().show_message(failure_dialog(reason), [app](bool retry_later) {
        guarded("the reset failure dialog", [&] { answer_reset_failed(app, retry_later); });
    });
}

void answer_reset_failed(const shell::App& app, bool retry_later)
{
    if (retry_later) {
        // The marker stays, so the next start tries the reset again.
        app.exit(1);
        return;
    }
    // If config_dir fails, and_then skips the removal and its error becomes `removed`'s error.
    auto removed
        = paths::config_dir().and_then([](const std::filesystem::path& config) { return remove_reset_marker(config); });
    if (removed) {
        // With the marker gone, the restarted program does not try the reset again.
        app.restart();
        return;
    }
    auto text = removed.error().text();
    log::error(kLogTarget, "could not cancel local configuration reset: {}", text);
    app.backend().dialogs().show_message(cancel_failure_dialog(std::move(text)),
        [app](bool) { guarded("the cancel failure dialog", [&] { app.exit(1); }); });
}

core::Task<Result<core::Json>> reset_local_configuration(
    shell::App app, std::shared_ptr<account::ActiveAccount> active, std::string webview_label)
{
    if (webview_label != shell::kSettingsOverlayLabel)
        co_return fail("Local configuration can only be reset from Settings");
    // The id is taken before the dialog so that it can be compared after the user answers.
    const std::optional<account::AccountId> account = account::active_account_id(*active);
    if (!account)
        co_return fail("Sign in to reset account configuration");

    auto confirm = [app] { return confirm_reset(app); };
    // The dialog blocks, so it runs on the blocking pool; an error means that task failed, while
    // false means the user declined.
    auto confirmed = co_await core::spawn_blocking(confirm);
    if (!confirmed)
        co_return fail(fmt::format("Could not show reset warning: {}", confirmed.error().text()));
    if (!*confirmed)
        co_return Json(nullptr);

    // Optional comparison, so signing out meanwhile (nullopt) also counts as a change.
    if (account::active_account_id(*active) != account)
        co_return fail("The active account changed. Please try resetting again.");

    // The id is copied into the lambda, which runs on another thread.
    auto schedule = [id = *account] { return schedule_reset(id); };
    auto scheduled = co_await core::spawn_blocking(schedule);
    CO_TRY(scheduled);

    // The restart is requested only once the marker is written; a scheduling failure returns above
    // it.
    app.restart();
    co_return Json(nullptr);
}

} // namespace zelvo::reset
