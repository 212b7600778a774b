#pragma once
// The identifier of a signed-in account, as the hosted web application reports it.

#include "core/result.h"

#include <compare>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelvo::account {

// An owned text of 1 to 128 bytes, each an ASCII letter, an ASCII digit, '-', '=' or '_'. Only
// validate_account_id makes one, so holding an AccountId proves the text passed validation: it can name a
// folder, form a secret key or go into a log line as it is. Never trimmed, case-folded or otherwise
// normalised; equal when the bytes are equal.
class AccountId {
public:
    const std::string& str() const { return m_text; }
    std::string_view view() const { return m_text; }

    bool operator==(const AccountId&) const = default;
    auto operator<=>(const AccountId&) const = default;

private:
    friend Result<AccountId> validate_account_id(std::string_view text);
    explicit AccountId(std::string text)
        : m_text(std::move(text))
    {
    }
    std::string m_text;
};

inline constexpr std::size_t kMaxAccountIdBytes = 128;

// Checks and copies an id. The length comes first, so a long text with a bad character fails on its length:
//   "account id has an unexpected length: {}"      the length in bytes, in decimal (0 for an empty text)
//   "account id contains an unexpected character: {}"
//                                                  the first character that is not allowed, decoded from
//                                                  UTF-8 and quoted by core::quote_char (core/debug_quote.h): ' ', 'é',
//                                                  '\t', '\'', '\u{301}'; a byte that starts no valid UTF-8
//                                                  character shows as '\x{ff}'.
// The errors are Error::message texts. Pure; safe from any thread.
Result<AccountId> validate_account_id(std::string_view text);

} // namespace zelvo::account

template <> struct fmt::formatter<zelvo::account::AccountId> : fmt::formatter<std::string_view> {
    template <typename Context> auto format(const zelvo::account::AccountId& id, Context& context) const
    {
        return fmt::formatter<std::string_view>::format(id.view(), context);
    }
};
