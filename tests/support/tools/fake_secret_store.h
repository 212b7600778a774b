#pragma once
// A secret store held in memory whose deletions can fail or be held, for the error paths and the races of the tool
// servers' changes (their steps and their commands): a test refuses the deletion of one name, or holds the next
// deletion until it releases it. Thread-safe; a held deletion blocks its thread until the release.

#include "tools/auth/secret_store.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvo::test {

class FakeSecretStore final : public tools::auth::SecretStore {
public:
    core::Task<Result<void>> write_secret(std::string name, core::SecretBytes value) const override
    {
        std::lock_guard lock(m_mutex);
        m_secrets[name] = std::string(value.view());
        co_return Result<void> {};
    }
    core::Task<Result<std::optional<core::SecretBytes>>> read_secret(std::string name) const override
    {
        std::lock_guard lock(m_mutex);
        auto found = m_secrets.find(name);
        if (found == m_secrets.end())
            co_return std::optional<core::SecretBytes> {};
        co_return std::optional<core::SecretBytes>(core::SecretBytes::copy_of(found->second));
    }
    core::Task<Result<void>> delete_secret(std::string name) const override
    {
        if (m_hold_deletes) {
            m_held.set_value();
            m_release_future.wait();
            m_hold_deletes = false;
        }
        std::lock_guard lock(m_mutex);
        if (name == m_refused)
            co_return fail("could not delete secret: Permission denied");
        m_secrets.erase(name);
        m_deleted.push_back(name);
        co_return Result<void> {};
    }

    void put(std::string name, std::string value)
    {
        std::lock_guard lock(m_mutex);
        m_secrets[std::move(name)] = std::move(value);
    }
    std::set<std::string> names() const
    {
        std::lock_guard lock(m_mutex);
        std::set<std::string> names;
        for (const auto& [name, value] : m_secrets)
            names.insert(name);
        return names;
    }
    std::vector<std::string> deleted() const
    {
        std::lock_guard lock(m_mutex);
        return m_deleted;
    }
    void refuse_deleting(std::string name) { m_refused = std::move(name); }
    // The next deletion waits until release(); held() is ready once it waits.
    void hold_next_delete() { m_hold_deletes = true; }
    std::future<void>& held() { return m_held_future; }
    void release() { m_release.set_value(); }

private:
    mutable std::mutex m_mutex;
    mutable std::map<std::string, std::string> m_secrets;
    mutable std::vector<std::string> m_deleted;
    std::string m_refused;
    mutable std::atomic<bool> m_hold_deletes { false };
    mutable std::promise<void> m_held;
    std::future<void> m_held_future = m_held.get_future();
    std::promise<void> m_release;
    std::shared_future<void> m_release_future = m_release.get_future().share();
};

} // namespace zelvo::test
