/*
 * Friends of ActiveAccount that read and replace its watched cell, the only access to its value.
 */
#include "account/active_account.h"

namespace zelvo::account {

std::optional<AccountId> active_account_id(const ActiveAccount& active)
{
    return active.m_cell.get();
}

bool switch_active_account(ActiveAccount& active, std::optional<AccountId> account)
{
    return active.m_cell.set(std::move(account));
}

} // namespace zelvo::account
