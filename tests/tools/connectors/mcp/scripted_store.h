#pragma once
// A secret store held in memory for the error paths of the tool server code: it fails the operations a test
// names, and records every call. Tests that need a store that works use the real one (keyring/).

#include "tools/auth/secret_store.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvo::tools::connectors::mcp {

// A secret store held in memory that fails the operations a test names, and records every call.
class ScriptedStore final : public auth::SecretStore {
public:
    core::Task<Result<void>> write_secret(std::string name, core::SecretBytes value) const override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("write " + name);
        if (m_failing.contains("write " + name))
            co_return fail("could not store secret: disk full");
        m_values[name] = std::string(value.view());
        co_return Result<void> {};
    }
    core::Task<Result<std::optional<core::SecretBytes>>> read_secret(std::string name) const override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("read " + name);
        if (m_failing.contains("read " + name))
            co_return fail("could not decrypt secret: the keyring is locked");
        auto found = m_values.find(name);
        if (found == m_values.end())
            co_return std::optional<core::SecretBytes> {};
        co_return std::optional<core::SecretBytes>(core::SecretBytes::copy_of(found->second));
    }
    core::Task<Result<void>> delete_secret(std::string name) const override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("delete " + name);
        if (m_failing.contains("delete " + name))
            co_return fail("could not delete secret: Permission denied");
        m_values.erase(name);
        co_return Result<void> {};
    }

    // "read NAME", "write NAME" or "delete NAME".
    void fail_on(std::string call)
    {
        std::lock_guard lock(m_mutex);
        m_failing.insert(std::move(call));
    }
    void put(std::string name, std::string value)
    {
        std::lock_guard lock(m_mutex);
        m_values[std::move(name)] = std::move(value);
    }
    std::map<std::string, std::string> values() const
    {
        std::lock_guard lock(m_mutex);
        return m_values;
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void forget_calls()
    {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::map<std::string, std::string> m_values;
    mutable std::vector<std::string> m_calls;
    std::set<std::string> m_failing;
};

} // namespace zelvo::tools::connectors::mcp
