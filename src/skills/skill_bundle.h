#pragma once
// Writing a skill bundle into the runtime cache ("skill_sync_bundle"): the limits, the path rules and the
// publication of a complete bundle by one rename.

#include "account/account_id.h"
#include "account/active_account.h"
#include "core/result.h"
#include "skills/skill_cache.h"
#include "skills/skill_records.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::skills {

inline constexpr std::size_t kMaxSkillIdBytes = 128;
inline constexpr std::size_t kMaxRevisionBytes = 128;
inline constexpr std::size_t kMaxBundleFiles = 201;
inline constexpr std::size_t kMaxSkillPathBytes = 1'024;
inline constexpr std::size_t kMaxFileBase64Chars = 6'990'508;
inline constexpr std::size_t kMaxFileBytes = 5'242'880;
inline constexpr std::size_t kMaxBundleBytes = 31'457'280;

// The path of a file inside a bundle: 1 to 1,024 bytes of UTF-8; components split at "/", each non-empty, not
// "." or "..", not ending in "." or a space, without control characters (U+0000-U+001F, U+007F-U+009F) or any of
// \ : < > " | ? *, and whose stem (the text before the first ".", ASCII upper-cased) is none of CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9 (also with the digits ¹ ² ³). The rules keep a bundle's paths usable on every system
// the web application serves. Pure.
bool is_valid_skill_path(std::string_view path);

struct BundleUpload {
    std::string skill_id;
    std::string revision;
    std::vector<CacheFile> files;
};

// The sync after the caller's webview and `user_id` were checked. In order, each failure ending it with its text:
// skill id 1 to 128 bytes and revision at most 128 ("Invalid skill cache entry"); then under the cache's lock:
// check_skill_account; when the index holds this skill with exactly this revision, success without touching the
// disk; 1 to 201 files ("Invalid skill file count"); per file in the order given: its path ("Invalid skill file
// path"), no earlier path equal under Unicode lower-casing ("Duplicate skill file path"), at most 6,990,508
// base64 characters ("Skill file exceeds runtime size limit"), standard padded base64 with zero leftover bits
// ("Invalid skill file data"), at most 5 MiB decoded and 30 MiB in all so far ("Skill bundle exceeds runtime size
// limit"); no folder that is also a file or is spelt in two ways under lower-casing ("Conflicting skill
// paths"). Then the runtime root and the account folder are made (ensure_skill_directory), the files written
// into a fresh staging folder (exclusive creates, mode 0600: "Could not write cached skill"; the staging folder
// is removed on failure), the staging folder renamed to the bundle folder "<skill hash>-<uuid>" ("Could not
// publish cached skill") and the bundle put into the index, releasing the one it replaces. After a failure the
// index is unchanged. Blocking: holds the cache's lock through all file work (blocking pool).
Result<void> sync_skill_bundle(
    SkillCache& cache, const account::ActiveAccount& active, const account::AccountId& user_id, BundleUpload upload);

// "skill_cache_retain" after the caller's checks: under the cache's lock, check_skill_account, then every
// cached bundle whose skill id is not in `keep` (exact text) is dropped from the index (retired when no script
// holds it). Blocking (a retired bundle's folder is removed).
Result<void> retain_skills(SkillCache& cache, const account::ActiveAccount& active, const account::AccountId& user_id,
    const std::vector<RetainedSkill>& keep);

} // namespace zelvo::skills
