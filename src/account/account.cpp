/*
 * Applies account reports from the web application and serves the account commands.
 * set_active_account and sync_optional_account validate a reported id through
 * sync_reported_account. clear_active_account and spawn_clear_active_account supply none instead.
 * Every path ends in apply_active_account. Only when the shared ActiveAccount value really changes
 * does it clear a pending browser hand-off, reset the skill cache, log and rebuild the connector
 * set, in that order.
 */
#include "account/account.h"

#include "account/debug_quote.h"
#include "browser_login/pending_handoff.h"
#include "core/log.h"
#include "core/test_mode.h"
#include "skills/skill_cache.h"
#include "tools/registry/connector_set.h"

namespace zelvo::account {

namespace {
constexpr std::string_view kLogTarget = "zelvo_lib::account";
}

core::Task<void> apply_active_account(shell::App app, std::optional<AccountId> account)
{
    // In test mode every report is ignored: the cell, the skill cache and the connectors stay as
    // they are.
    if (is_e2e_testing())
        co_return;
    auto active = app.try_state<ActiveAccount>();
    if (!active)
        co_return;
    // A report equal to the active value stops here: no log, no reset, no rebuild, and a pending
    // browser sign-in stays pending.
    if (!switch_active_account(*active, account))
        co_return;

    // Only a sign-in drops the pending hand-off; signing out (none) keeps it.
    if (account)
        browser_login::clear_pending_handoff(app);

    if (auto cache = app.try_state<skills::SkillCache>()) {
        // The reset removes files; it runs on the blocking pool and this task waits for it, keeping the order.
        // A named job, not a temporary in the co_await: g++ 12 relocates a temporary closure with captures
        // bitwise into the blocking job, which breaks its strings.
        auto job = [cache, account] { skills::reset_skill_cache(*cache, account); };
        auto reset = co_await core::spawn_blocking(std::move(job));
        if (!reset)
            log::error(kLogTarget, "the skill cache reset ended without a result: {}", reset.error().text());
    }

    if (account)
        log::info(kLogTarget, "active account is now {}", *account);
    else
        log::info(kLogTarget, "active account cleared");

    // The build comes last and takes the value this call installed, not a fresh read of the cell.
    co_await tools::build_connector_set(app, std::move(account));
}

core::Task<Result<void>> sync_reported_account(shell::App app, std::string user_id)
{
    auto id = validate_account_id(user_id);
    if (id) {
        co_await apply_active_account(app, std::move(*id));
        co_return Result<void> {};
    }
    log::warn(kLogTarget, "rejected a reported account: {}", id.error().text());
    // A refused id signs the desktop side out before the error is returned, so a bad report never
    // leaves an earlier account active.
    co_await apply_active_account(app, std::nullopt);
    co_return fail(std::move(id).error());
}

core::Task<Result<void>> sync_optional_account(shell::App app, std::optional<std::string> user_id)
{
    // An absent id changes nothing and succeeds.
    if (!user_id)
        co_return Result<void> {};
    co_return co_await sync_reported_account(std::move(app), std::move(*user_id));
}

Result<void> require_account_webview(std::string_view webview_label)
{
    if (webview_label == kMainWebviewLabel)
        return {};
    auto quoted = quote_text(webview_label);
    log::warn(kLogTarget, "refused an account report from webview {}", quoted);
    return fail("only the main webview may report the account, not " + quoted);
}

void spawn_clear_active_account(const shell::App& app)
{
    // Detached: the caller returns at once and nothing waits for or observes the result.
    core::spawn(apply_active_account(app, std::nullopt));
}

core::Task<Result<core::Json>> set_active_account(shell::App app, std::string webview_label, std::string user_id)
{
    // The label is checked before the id is looked at, so a report from another webview never
    // touches the account.
    CO_TRY(require_account_webview(webview_label));
    auto synced = co_await sync_reported_account(std::move(app), std::move(user_id));
    CO_TRY(synced);
    co_return core::Json(nullptr);
}

core::Task<Result<core::Json>> clear_active_account(shell::App app, std::string webview_label)
{
    CO_TRY(require_account_webview(webview_label));
    co_await apply_active_account(std::move(app), std::nullopt);
    co_return core::Json(nullptr);
}

Result<core::Json> is_account_signed_in(const shell::App& app)
{
    auto active = app.try_state<ActiveAccount>();
    if (!active)
        return fail("command is_account_signed_in: state active is not available");
    return core::Json(active_account_id(*active).has_value());
}

} // namespace zelvo::account
