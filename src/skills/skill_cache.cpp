#include "skills/skill_cache.h"

#include "core/log.h"
#include "core/remove_tree.h"

#include <cerrno>

#include <sys/stat.h>

namespace zelvo::skills {

namespace {
constexpr std::string_view kLogTarget = "zelvo_lib::skills";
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
        if (contents.owner == owner)
            return;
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
