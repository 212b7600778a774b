#pragma once
// The skill runtime cache: one folder ("skill-runtime" in the local data folder) holding the skill bundles of
// exactly one account at a time.

#include "account/account_id.h"
#include "core/guarded.h"
#include "core/result.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zelvo::skills {

// One published bundle; defined with the skill commands. The index holds shared handles on them.
struct CachedBundle;

// Managed state, registered by the set-up routine. All fields sit behind one lock, reached through with().
// Invariant: every bundle in the index belongs to `owner`.
class SkillCache {
public:
    static constexpr std::string_view kStateName = "SkillCache";

    struct Contents {
        // The runtime root: the local data folder joined with "skill-runtime".
        std::filesystem::path root;
        // The account whose bundles the cache may hold; none when no account owns it.
        std::optional<account::AccountId> owner;
        // Skill id (compared byte for byte) to its bundle.
        std::unordered_map<std::string, std::shared_ptr<CachedBundle>> index;
        // Whether the last attempt to empty the runtime root succeeded; the skill commands refuse to work
        // while it is false.
        bool last_cleanup_ok { true };
    };

    // Does no I/O: the set-up routine has already tried to empty `root` and passes whether that worked.
    SkillCache(std::filesystem::path root, std::optional<account::AccountId> owner, bool last_cleanup_ok);

    // Runs f(Contents&) with exclusive access to the contents and returns its result (see core/guarded.h). Hold
    // it only for the cache's own work (checks, index changes, the sync's file work), never across an await.
    template <class F> auto with(F&& f) { return m_contents.with(std::forward<F>(f)); }
    template <class F> auto with(F&& f) const { return m_contents.with(std::forward<F>(f)); }

    // Copies of single fields, each read under the lock.
    std::optional<account::AccountId> owner() const;
    bool last_cleanup_ok() const;

private:
    core::Guarded<Contents> m_contents;
};

// Makes the cache belong to `owner` (the new active account, or none at exit). Under the cache's lock: when the
// recorded owner equals `owner` (both none, or equal bytes) nothing changes. Otherwise the runtime root is
// removed from disk with remove_cached_skill (a failure is logged as the warning "Could not clear skill runtime
// cache", target zelvo_lib::skills, and recorded in last_cleanup_ok), the index is emptied and `owner` is
// recorded. Never fails. Blocking (file removal): call it from a plain thread or the blocking pool.
void reset_skill_cache(SkillCache& cache, std::optional<account::AccountId> owner);

// Removes one cache entry: a missing path is success; a directory that is not a link goes with everything below
// it; anything else (a file, a link of any kind) goes as one entry, and a link is never followed (see
// core/remove_tree.h). Errors (texts without the system's detail): "Could not inspect cached skill" when the
// entry's own metadata cannot be read for a reason other than its absence, "Could not remove cached skill" when
// the removal fails. Blocking; thread-safe.
Result<void> remove_cached_skill(const std::filesystem::path& path);

} // namespace zelvo::skills
