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

// One published bundle: created by a successful sync, shared by the index and by every script run of it. When
// the last holder lets go, the destructor retires the bundle (retire_cached_bundle): its folder is removed unless
// the runtime root or the account folder is already gone. So replacing or dropping an index entry never removes a
// folder a running script still uses. The release that removes the folder does file work: whoever may hold the
// last reference on a task thread lets go of it on the blocking pool.
struct CachedBundle {
    CachedBundle(std::string revision, std::filesystem::path dir, std::filesystem::path root);
    ~CachedBundle();
    CachedBundle(const CachedBundle&) = delete;
    CachedBundle& operator=(const CachedBundle&) = delete;

    std::string revision; // as the sync gave it, at most 128 bytes
    std::filesystem::path dir; // the bundle folder: <root>/<account hash>/<skill hash>-<uuid>
    std::filesystem::path root; // the runtime root when the bundle was published
};

// Managed state, registered by the set-up routine. All fields sit behind one lock, reached through with().
// Invariants: every bundle in the index belongs to `owner`; every bundle folder lies exactly two levels below
// `root`; `root` and the account folders are real directories made by the cache (mode 0700), never links.
// The lock is held by each skill command from its account check to its reply, including the sync's file work
// (so callers run those bodies on the blocking pool), never while a script runs.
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

// The checks every skill command makes under the cache's lock, after the caller's webview and the user id passed:
//   "Skill runtime cache is unavailable"                    the last clean-up failed
//   "Skill cache account does not match the active account" no owner, no active account, or either differs from
//                                                           `user_id`
Result<void> check_skill_account(const SkillCache::Contents& contents,
    const std::optional<account::AccountId>& active_account, const account::AccountId& user_id);

// The SHA-256 digest of the text's bytes as 64 lower-case hexadecimal digits: the folder name of an account, and
// the first part of a bundle folder's name.
std::string skill_hash_name(std::string_view text);

// Creates the folder and its missing parents (new folders get mode 0700) and checks that it is a real directory:
//   "Could not create skill runtime directory"   the creation failed
//   "Could not inspect skill runtime directory"  its own metadata cannot be read
//   "Skill runtime directory must not be a link" it is a link or not a directory
// Blocking.
Result<void> ensure_skill_directory(const std::filesystem::path& path);

// Removes the folder of a bundle nobody holds any more, when its account folder still lies directly below the
// runtime root and both are real directories; when either is missing (the cache was emptied meanwhile) nothing
// is done. A failure is logged as the warning "Could not remove retired skill bundle" (target zelvo_lib::skills,
// no cause) and dropped. Safe without the cache's lock: the checks never follow a link. Blocking.
void retire_cached_bundle(const CachedBundle& bundle);

} // namespace zelvo::skills
