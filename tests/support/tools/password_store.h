#pragma once
// A secret store that holds one secret in memory, for the mail connector's calls outside the program (its step
// tests against scripted peers, the mail benchmark): reads of that name answer the value, every other read answers
// none, writes and deletes of that name change it. Any task may call it at once.

#include "tools/auth/secret_store.h"

#include <mutex>
#include <optional>
#include <string>

namespace zelvo::test {

class PasswordStore final : public tools::auth::SecretStore {
public:
    PasswordStore(std::string name, std::optional<std::string> value)
        : m_name(std::move(name))
        , m_value(std::move(value))
    {
    }

    core::Task<Result<void>> write_secret(std::string name, core::SecretBytes value) const override
    {
        if (name != m_name)
            co_return fail("this store holds only " + m_name);
        std::lock_guard lock(m_mutex);
        m_value = std::string(value.view());
        co_return Result<void> {};
    }
    core::Task<Result<std::optional<core::SecretBytes>>> read_secret(std::string name) const override
    {
        std::lock_guard lock(m_mutex);
        if (name != m_name || !m_value)
            co_return std::optional<core::SecretBytes> {};
        co_return std::optional<core::SecretBytes>(core::SecretBytes::copy_of(*m_value));
    }
    core::Task<Result<void>> delete_secret(std::string name) const override
    {
        std::lock_guard lock(m_mutex);
        if (name == m_name)
            m_value.reset();
        co_return Result<void> {};
    }

private:
    const std::string m_name;
    mutable std::mutex m_mutex;
    mutable std::optional<std::string> m_value;
};

} // namespace zelvo::test
