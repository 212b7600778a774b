/*
 * Carries a bundle's life on disk and guards the cache's folders. When the last shared holder of a
 * bundle lets go, its destructor goes through retire_cached_bundle to retire. That step checks
 * that the bundle folder sits two levels below the root it recorded, and that the root and the
 * account folder are real directories, before anything is removed. reset_skill_cache empties the
 * root and the index when the owner changes, and check_skill_account refuses commands after a
 * failed clean-up. ensure_skill_directory creates missing folders from the top down and then
 * rejects anything that is not a real directory.
 */
#include "skills/skill_cache.h"

#include "core/crypto.h"
#include "core/log.h"
#include "core/remove_tree.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

namespace zelvo::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "zelvo_lib::skills";

// Unreadable covers every lstat failure except ENOENT, so a permission error is never mistaken for
// absence.
enum class Entry { Missing, Directory, Other, Unreadable };

// The entry's own kind: a link is Other whatever it points to.
Entry own_kind(const fs::path& path)
{
    struct stat info { };
    // lstat reads the entry itself without following a final link, which is how a link comes out
    // as Other.
    if (::lstat(path.c_str(), &info) < 0)
        return errno == ENOENT ? Entry::Missing : Entry::Unreadable;
    return S_ISDIR(info.st_mode) ? Entry::Directory : Entry::Other;
}

// Component by component, as std::filesystem compares paths (a trailing separator aside).
bool same_path(const fs::path& a, const fs::path& b)
{
    return a.lexically_normal() == b.lexically_normal();
}

Result<void> retire(const CachedBundle& bundle)
{
    // A bundle folder must have a parent distinct from itself, because a root path such as "/" is
    // its own parent.
    if (!bundle.dir.has_parent_path() || bundle.dir.parent_path() == bundle.dir)
        return fail("Invalid cached skill path");
    const fs::path account_dir = bundle.dir.parent_path();
    // With dir "/r/acct/h-u", the account folder is "/r/acct" and its parent "/r" must equal the
    // recorded root after lexical normalisation, so the comparison never touches the disk.
    if (!account_dir.has_parent_path() || account_dir.parent_path() == account_dir
        || !same_path(account_dir.parent_path(), bundle.root))
        return fail("Cached skill is outside the runtime directory");
    // The root is checked before the account folder. If either is missing, the cache was already
    // emptied and retiring succeeds without removing anything.
    for (const fs::path* folder : { &bundle.root, &account_dir }) {
        switch (own_kind(*folder)) {
        case Entry::Missing:
            return {};
        case Entry::Unreadable:
            return fail("Could not inspect cached skill directory");
        case Entry::Other:
            return fail("Cached skill directory must not be a link");
        case Entry::Directory:
            break;
        }
    }
    return remove_cached_skill(bundle.dir);
}

} // namespace

CachedBundle::CachedBundle(std::string revision, fs::path dir, fs::path root)
    : revision(std::move(revision))
    , dir(std::move(dir))
    , root(std::move(root))
{
}

CachedBundle::~CachedBundle()
{
    // A destructor cannot report failure, so the outcome is only logged by retire_cached_bundle.
    retire_cached_bundle(*this);
}

void retire_cached_bundle(const CachedBundle& bundle)
{
    if (!retire(bundle))
        log::warn(kLogTarget, "Could not remove retired skill bundle");
}

Result<void> check_skill_account(const SkillCache::Contents& contents,
    const std::optional<account::AccountId>& active_account, const account::AccountId& user_id)
{
    if (!contents.last_cleanup_ok)
        return fail("Skill runtime cache is unavailable");
    // An optional compares unequal to a value when it is empty, so a missing owner or a missing
    // active account also fails here.
    if (contents.owner != user_id || active_account != user_id)
        return fail("Skill cache account does not match the active account");
    return {};
}

std::string skill_hash_name(std::string_view text)
{
    return core::sha256_hex(text);
}

Result<void> ensure_skill_directory(const fs::path& path)
{
    // Each missing folder is made 0700 (before the umask): the cache's folders are the user's alone.
    std::vector<fs::path> missing;
    // Walks upward, collecting each path lstat reports missing. For "/d/skill-runtime/abc" with
    // only "/d" present, it collects abc and then skill-runtime, and stops at "/d".
    for (fs::path current = path; !current.empty(); current = current.parent_path()) {
        struct stat info { };
        if (::lstat(current.c_str(), &info) == 0)
            break;
        // Any other error ends the walk; the collected folders are still attempted, and the final
        // check reports what is wrong.
        if (errno != ENOENT)
            break; // the mkdir below reports it
        missing.push_back(current);
        if (current.parent_path() == current)
            break;
    }
    // The collected folders are created in reverse order, parents first. EEXIST is accepted
    // because the own_kind check below judges whatever is there.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) < 0 && errno != EEXIST)
            return fail("Could not create skill runtime directory");
    // This check applies to a folder that already existed too, so a pre-existing link or file at
    // the path fails.
    switch (own_kind(path)) {
    case Entry::Directory:
        return {};
    case Entry::Missing:
    case Entry::Unreadable:
        return fail("Could not inspect skill runtime directory");
    case Entry::Other:
        break;
    }
    return fail("Skill runtime directory must not be a link");
}

SkillCache::SkillCache(std::filesystem::path root, std::optional<account::AccountId> owner, bool last_cleanup_ok)
    : m_contents(Contents { std::move(root), std::move(owner), {}, last_cleanup_ok })
{
}

std::optional<account::AccountId> SkillCache::owner() const
{
    return with([](const Contents& contents) { return contents.owner; });
}

bool SkillCache::last_cleanup_ok() const
{
    return with([](const Contents& contents) { return contents.last_cleanup_ok; });
}

Result<void> remove_cached_skill(const std::filesystem::path& path)
{
    struct stat info { };
    // Absence counts as success, so removing an already-cleared root or bundle is a no-op.
    if (::lstat(path.c_str(), &info) < 0) {
        if (errno == ENOENT)
            return {};
        return fail("Could not inspect cached skill");
    }
    if (!core::remove_tree(path))
        return fail("Could not remove cached skill");
    return {};
}

void reset_skill_cache(SkillCache& cache, std::optional<account::AccountId> owner)
{
    cache.with([&](SkillCache::Contents& contents) {
        // The same owner keeps the index and the folders, so a repeated reset for one account
        // loses nothing.
        if (contents.owner == owner)
            return;
        // The index is cleared and the owner recorded even when removal fails. The false flag then
        // makes check_skill_account refuse every command.
        contents.last_cleanup_ok = remove_cached_skill(contents.root).has_value();
        if (!contents.last_cleanup_ok)
            log::warn(kLogTarget, "Could not clear skill runtime cache");
        // Releases the index's references; a bundle that a running script still holds is retired when that
        // script lets go of it.
        contents.index.clear();
        contents.owner = std::move(owner);
    });
}

} // namespace zelvo::skills
