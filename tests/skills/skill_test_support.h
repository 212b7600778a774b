#pragma once
// A skill cache in a temporary folder owned by "user-1", with "user-1" the active account.

#include "account/active_account.h"
#include "core/crypto.h"
#include "skills/skill_bundle.h"
#include "skills/skill_cache.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::skills::testing {

inline account::AccountId id(std::string_view text)
{
    return account::validate_account_id(text).value();
}

inline CacheFile file(std::string path, std::string_view content)
{
    return CacheFile { std::move(path), core::base64_encode(content) };
}

struct CacheFixture {
    CacheFixture() { account::switch_active_account(active, id("user-1")); }

    Result<void> sync(
        std::string skill_id, std::string revision, std::vector<CacheFile> files, std::string_view user = "user-1")
    {
        return sync_skill_bundle(
            cache, active, id(user), BundleUpload { std::move(skill_id), std::move(revision), std::move(files) });
    }

    // The index's bundle of the skill, or null.
    std::shared_ptr<CachedBundle> bundle(const std::string& skill_id)
    {
        return cache.with([&](SkillCache::Contents& contents) -> std::shared_ptr<CachedBundle> {
            auto found = contents.index.find(skill_id);
            return found == contents.index.end() ? nullptr : found->second;
        });
    }

    std::filesystem::path account_dir() const { return root / skill_hash_name("user-1"); }

    // The entries of the account folder, by name.
    std::vector<std::string> account_entries() const { return test::entries(account_dir()); }

    test::TempDir dir;
    std::filesystem::path root = dir / "skill-runtime";
    SkillCache cache { root, id("user-1"), true };
    account::ActiveAccount active;
};

} // namespace zelvo::skills::testing
