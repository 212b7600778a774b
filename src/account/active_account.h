#pragma once
// The process-wide active account: the account the main window's web application reports, or none.

#include "account/account_id.h"
#include "core/watch.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvo::account {

using AccountCell = core::Watch<std::optional<AccountId>>;
using AccountObserver = core::WatchReceiver<std::optional<AccountId>>;

// Managed state (registered once by the set-up routine, shared through the App). Holds the value behind a
// read/write lock, a version that starts at 0 and advances by one on every real change (never when a write
// leaves the value equal), and wakes every waiting observer after each change.
// The value changes only through switch_active_account; readers always get a copy. It is never stored on
// disk: every start begins with none. Thread-safe: every call may come from any thread or task.
class ActiveAccount {
public:
    static constexpr std::string_view kStateName = "ActiveAccount";

    ActiveAccount()
        : m_cell(std::nullopt)
    {
    }
    ActiveAccount(const ActiveAccount&) = delete;
    ActiveAccount& operator=(const ActiveAccount&) = delete;

    // A new observer that has seen the current version; its changed() completes on the next change.
    AccountObserver subscribe() const { return m_cell.subscribe(); }
    std::uint64_t version() const { return m_cell.version(); }

private:
    friend std::optional<AccountId> active_account_id(const ActiveAccount& active);
    friend bool switch_active_account(ActiveAccount& active, std::optional<AccountId> account);

    AccountCell m_cell;
};

// A copy of the value, taken under the read lock.
std::optional<AccountId> active_account_id(const ActiveAccount& active);

// Replaces the value under the write lock when it differs (both none, or equal bytes, count as equal), advances
// the version and then wakes the observers. Returns whether the value changed. No other side effect: making an
// account active with everything that follows from it is apply_active_account (account.h).
bool switch_active_account(ActiveAccount& active, std::optional<AccountId> account);

} // namespace zelvo::account
