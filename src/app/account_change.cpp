#include "app/account_change.h"

#include "app/log_targets.h"
#include "browser_login/pending_handoff.h"
#include "core/async_mutex.h"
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

// The side effects of account changes and every other change of the connector set run one at a time. Without
// this, a fast A→B switch could finish B's connector build first and A's last, leaving A's connectors in place
// while B is active.
core::AsyncMutex& connector_set_mutex()
{
    static auto* mutex = new core::AsyncMutex(); // never destroyed: tasks may still hold it at exit
    return *mutex;
}

// The generation of the active account that the registry's connector set was last built for. Read and written
// only under the connector set's lock. An account change moves the cell first and rebuilds only once it holds the
// lock, so a change that runs in between finds the registry still serving the previous account.
struct ServedGeneration {
    std::weak_ptr<const ActiveAccount> cell;
    std::uint64_t version { 0 };
};

ServedGeneration& served_generation()
{
    static auto* served = new ServedGeneration(); // never destroyed, like the lock
    return *served;
}

// Whether the registry serves the generation `version` of `active`. Before any build for this cell there is nothing
// of another account in the registry to protect, and the first build rebuilds from the files.
bool registry_serves(const std::shared_ptr<const ActiveAccount>& active, std::uint64_t version)
{
    const auto& served = served_generation();
    auto cell = served.cell.lock();
    return !cell || cell != active || served.version == version;
}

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

// Answers whether `account` is still the active account of the generation `version`.
tools::assembly::StillActive still_active_for(
    std::shared_ptr<const ActiveAccount> active, std::optional<AccountId> account, std::uint64_t version)
{
    return [active = std::move(active), account = std::move(account), version] {
        return active->version() == version && active_account_id(*active) == account;
    };
}

// The build for `account` with the generation current now (the caller holds the lock). In test mode the cell
// never changes and a build without a registered cell is never overtaken.
core::Task<void> build_for(
    shell::App app, std::shared_ptr<const ActiveAccount> active, std::optional<AccountId> account)
{
    tools::assembly::StillActive still_active = [] { return true; };
    if (active) {
        const auto version = active->version();
        still_active = still_active_for(active, account, version);
        served_generation() = ServedGeneration { active, version };
    }
    co_await tools::assembly::build_connector_set(std::move(app), std::move(account), std::move(still_active));
}

// The connector set is built for the value the change installed. A change made meanwhile by another task runs
// its own side effects after this one; should the value have moved on during this build and no later change be
// waiting to rebuild, the current value is built again, so the set always ends on the active account.
core::Task<void> rebuild_connector_set(
    shell::App app, std::shared_ptr<const ActiveAccount> active, std::optional<AccountId> account)
{
    auto built = account;
    co_await build_for(app, active, std::move(account));
    for (;;) {
        auto current = active_account_id(*active);
        if (current == built)
            break;
        built = current;
        co_await build_for(app, active, std::move(current));
    }
}

} // namespace

namespace {

// Steps 1 to 3 of apply_active_account, at once: the cell when the switch changed it, else null.
std::shared_ptr<ActiveAccount> switch_account(const shell::App& app, const std::optional<AccountId>& account)
{
    auto active = app.try_state<ActiveAccount>();
    // The account most calls report is the active one already: a read settles them, before the environment is
    // looked at for the test mode.
    if (!active || active_account_id(*active) == account || is_e2e_testing())
        return nullptr;
    if (!account::switch_active_account(*active, account))
        return nullptr;
    return active;
}

// Steps 4 to 8, after a switch that changed the cell.
core::Task<void> follow_account_change(
    shell::App app, std::shared_ptr<const ActiveAccount> active, std::optional<AccountId> account)
{
    // The side effects, one change at a time, in this order.
    auto serialised = co_await connector_set_mutex().lock();
    clear_pending_sign_in(app, account);
    abandon_tool_server_sign_ins();
    co_await reset_skill_cache(app, account);
    log_account_change(account);
    co_await rebuild_connector_set(app, active, std::move(account));
}

} // namespace

core::Task<void> apply_active_account(shell::App app, std::optional<AccountId> account)
{
    auto active = switch_account(app, account);
    if (!active)
        co_return;
    co_await follow_account_change(std::move(app), std::move(active), std::move(account));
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
    if (auto active = switch_account(app, account))
        report.change = follow_account_change(app, std::move(active), std::move(account));
    return report;
}

core::Task<void> change_connector_set(shell::App app, ConnectorSetChange change)
{
    auto serialised = co_await connector_set_mutex().lock();
    auto active = app.try_state<ActiveAccount>();
    std::optional<AccountId> account;
    tools::assembly::StillActive still_active = [] { return true; };
    if (active) {
        const auto version = active->version();
        account = active_account_id(*active);
        if (registry_serves(active, version))
            still_active = still_active_for(active, account, version);
        else
            still_active = [] { return false; }; // the rebuild for `account` is still waiting for the lock
    }
    co_await change(std::move(account), std::move(still_active));
}

core::Task<void> build_connector_set_for_active_account(shell::App app)
{
    auto serialised = co_await connector_set_mutex().lock();
    auto active = app.try_state<ActiveAccount>();
    std::optional<AccountId> account;
    if (active)
        account = active_account_id(*active);
    co_await build_for(app, active, std::move(account));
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
