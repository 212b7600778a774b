#include "account/account_id.h"

#include "core/debug_quote.h"

#include <fmt/format.h>

namespace zelvo::account {

namespace {

bool is_allowed(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '='
        || c == '_';
}

} // namespace

Result<AccountId> validate_account_id(std::string_view text)
{
    if (text.empty() || text.size() > kMaxAccountIdBytes)
        return fail(fmt::format("account id has an unexpected length: {}", text.size()));
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_allowed(text[i]))
            continue;
        // Every allowed character is one ASCII byte, so the bytes before i are whole characters and the first
        // character at fault starts here.
        auto rest = text.substr(i);
        auto character = core::decode_first_char(rest);
        return fail(fmt::format("account id contains an unexpected character: {}", core::quote_char(*character, rest)));
    }
    return AccountId(std::string(text));
}

} // namespace zelvo::account
