#include "app/account_change.h"

#include "app/log_targets.h"
#include "browser_login/pending_handoff.h"
#include "core/debug_quote.h"
#include "core/log.h"
#include "core/test_mode.h"
#include "oauth/flow.h"
#include "shell/window_labels.h"
#include "skills/skill_cache.h"
#include "tools/assembly/connector_set.h"

namespace zelvo::app {

using account::active_account_id;
using account::ActiveAccount;

namespace {

// ---- The side effects of one account change, each a step of the ordered list below ----

void clear_pending_sign_in(const shell::App& app, const std::optional<AccountId>& account)
{
    // Signing out keeps a pending browser sign-in: it may be the way back in.
    if (account)
        browser_login::clear_pending_handoff(app);
}

// A tool server's OAuth sign-in begun for the previous account stops waiting for the browser (and frees its
// callback port): its tokens would belong to an account no longer active, and its connector is retired anyway.
void abandon_tool_server_sign_ins()
{
    oauth::abandon_pending_sign_ins();
}

core::Task<void> reset_skill_cache(shell::App app, std::optional<AccountId> account)
{
    auto cache = app.try_state<skills::SkillCache>();
    if (!cache)
        co_return;
    // The reset removes files; it runs on the blocking pool and this task waits for it, keeping the order.
    // A named job, not a temporary in the co_await: g++ 12 relocates a temporary closure with captures
    // bitwise into the blocking job, which breaks its strings.
    auto job = [cache, account] { skills::reset_skill_cache(*cache, account); };
    auto reset = co_await core::spawn_blocking(std::move(job));
    if (!reset)
        log::error(kAccountLogTarget, "the skill cache reset ended without a result: {}", reset.error().text());
}

void log_account_change(const std::optional<AccountId>& account)
{
    if (account)
        log::info(kAccountLogTarget, "active account is now {}", *account);
    else
        log::info(kAccountLogTarget, "active account cleared");
}

// Steps 1 to 3 of apply_active_account, at once: whether the switch changed the cell.
bool switch_account(const shell::App& app, const std::optional<AccountId>& account)
{
    auto active = app.try_state<ActiveAccount>();
    // The account most calls report is the active one already: a read settles them, before the environment is
    // looked at for the test mode.
    if (!active || active_account_id(*active) == account || is_e2e_testing())
        return false;
    return account::switch_active_account(*active, account);
}

// Steps 4 to 7, in this order.
core::Task<void> run_side_effects(shell::App app, std::optional<AccountId> account)
{
    clear_pending_sign_in(app, account);
    abandon_tool_server_sign_ins();
    co_await reset_skill_cache(app, account);
    log_account_change(account);
}

// Steps 4 to 8, after a switch that changed the cell: the side effects and then the build (8), one change at a
// time under the connector set's lock.
core::Task<void> follow_account_change(shell::App app, std::optional<AccountId> account)
{
    tools::assembly::AccountSideEffects side_effects = [app, account] { return run_side_effects(app, account); };
    auto set = app.try_state<tools::assembly::ConnectorSet>();
    if (!set) {
        co_await side_effects();
        log::error(kAccountLogTarget, "the connector set is not registered; no connectors were built");
        co_return;
    }
    co_await set->follow_account(std::move(app), std::move(account), std::move(side_effects));
}

} // namespace

core::Task<void> apply_active_account(shell::App app, std::optional<AccountId> account)
{
    if (!switch_account(app, account))
        co_return;
    co_await follow_account_change(std::move(app), std::move(account));
}

AccountReport report_account(const shell::App& app, std::string_view user_id)
{
    AccountReport report;
    auto id = account::validate_account_id(user_id);
    std::optional<AccountId> account;
    if (id) {
        account = std::move(*id);
    } else {
        log::warn(kAccountLogTarget, "rejected a reported account: {}", id.error().text());
        report.outcome = fail(std::move(id).error());
    }
    if (switch_account(app, account))
        report.change = follow_account_change(app, std::move(account));
    return report;
}

core::Task<Result<void>> sync_reported_account(shell::App app, std::string user_id)
{
    auto report = report_account(app, user_id);
    if (report.change)
        co_await std::move(*report.change);
    co_return std::move(report.outcome);
}

core::Task<Result<void>> sync_optional_account(shell::App app, std::optional<std::string> user_id)
{
    if (!user_id)
        co_return Result<void> {};
    co_return co_await sync_reported_account(std::move(app), std::move(*user_id));
}

Result<void> require_account_webview(std::string_view webview_label)
{
    if (webview_label == shell::kMainWindowLabel)
        return {};
    auto quoted = core::quote_text(webview_label);
    log::warn(kAccountLogTarget, "refused an account report from webview {}", quoted);
    return fail("only the main webview may report the account, not " + quoted);
}

void spawn_clear_active_account(const shell::App& app)
{
    core::spawn(apply_active_account(app, std::nullopt));
}

core::Task<Result<core::Json>> set_active_account(shell::App app, std::string webview_label, std::string user_id)
{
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

core::Json is_account_signed_in(const ActiveAccount& active)
{
    return core::Json(active_account_id(active).has_value());
}

} // namespace zelvo::app
