/*
 * Validates uploaded skill bundles and stores them in an on-disk cache for one account, and drops
 * cache entries that are not on a keep list. sync_skill_bundle first bounds the id and revision
 * sizes; then, under the cache's lock, it checks the account and skips a revision that is already
 * cached. Otherwise it decodes and checks every file, writes the files into a fresh staging folder
 * and renames that folder to a fresh bundle folder. Only then does the index entry point at the
 * new bundle. Path checks reject names that some disks cannot hold: control characters, reserved
 * device names, and names ending in a dot or space.
 */
#include "skills/skill_bundle.h"

#include "core/crypto.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "skills/skill_text.h"

#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace zelvo::skills {

namespace fs = std::filesystem;

namespace {

// The next code point of well-formed UTF-8 at `i` (advanced past it); -1 for an ill-formed sequence.
char32_t next_code_point(std::string_view text, std::size_t& i)
{
    // The length comes from the lead byte's high bits (0xxxxxxx, 110xxxxx, 1110xxxx, 11110xxx); a
    // continuation byte or an invalid lead byte gives length 0. For example, C3 A9: the length is
    // 2, then c = 0xC3 & 0x1F = 0x03, and (0x03 << 6) | 0x29 = 0xE9.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1
        : (lead >> 5) == 0x6         ? 2
        : (lead >> 4) == 0xE         ? 3
        : (lead >> 3) == 0x1E        ? 4
                                     : 0;
    if (length == 0 || i + length > text.size())
        return static_cast<char32_t>(-1);
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return static_cast<char32_t>(-1);
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // This rejects overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF and
    // surrogates. The index `i` advances only when the result is good.
    static constexpr char32_t kMinimum[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return static_cast<char32_t>(-1);
    i += length;
    return c;
}

bool is_forbidden_char(char32_t c)
{
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
        return true;
    // Iterating over the U"" literal also visits its terminating zero, which the `forbidden != 0`
    // test skips so that U+0000 is not matched here.
    for (char32_t forbidden : U"\\:<>\"|?*")
        if (forbidden != 0 && c == forbidden)
            return true;
    return false;
}

// CON, PRN, AUX, NUL, and COM or LPT followed by one digit 1-9 or superscript 1-3.
bool is_reserved_stem(std::string_view stem)
{
    // Only ASCII letters are uppercased, so "con" and "Con" both match; other bytes are copied
    // unchanged, which keeps the UTF-8 superscript digits comparable.
    std::string upper;
    for (char c : stem)
        upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
        return true;
    // A COM or LPT name needs at least 4 bytes. "COM1" is reserved and "COM0" is not; "COM10"
    // leaves two bytes that match no superscript, each of which is two UTF-8 bytes.
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0))
        return false;
    const std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1)
        return digit[0] >= '1' && digit[0] <= '9';
    return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

bool is_valid_component(std::string_view component)
{
    if (component.empty() || component == "." || component == "..")
        return false;
    if (component.back() == '.' || component.back() == ' ')
        return false;
    for (std::size_t i = 0; i < component.size();) {
        const char32_t c = next_code_point(component, i);
        if (c == static_cast<char32_t>(-1) || is_forbidden_char(c))
            return false;
    }
    // The stem is the text before the first '.', so "nul.txt" is rejected while "a.nul" passes.
    return !is_reserved_stem(component.substr(0, component.find('.')));
}

// A file's bytes, decoded and checked.
struct DecodedFile {
    std::string path;
    std::string bytes;
};

// Steps 7-9 of the sync: the file list decoded, in path-byte order, or the first failure's text.
Result<std::vector<DecodedFile>> decode_files(std::vector<CacheFile> files)
{
    // Case-folded paths must be unique, so "A.md" and "a.md" fail together as they would collide
    // on a case-insensitive disk.
    if (files.empty() || files.size() > kMaxBundleFiles)
        return fail("Invalid skill file count");
    std::unordered_set<std::string> lowered_paths;
    std::map<std::string, std::string> by_path;
    std::size_t total = 0;
    for (auto& file : files) {
        if (!is_valid_skill_path(file.path))
            return fail("Invalid skill file path");
        if (!lowered_paths.insert(unicode_lower(file.path)).second)
            return fail("Duplicate skill file path");
        // The base64 length is checked before decoding to bound the work. The encoded text is then
        // freed, with swap releasing its capacity, so only the decoded copy stays in memory.
        if (file.data.size() > kMaxFileBase64Chars)
            return fail("Skill file exceeds runtime size limit");
        auto bytes = core::base64_decode(file.data);
        if (!bytes)
            return fail("Invalid skill file data");
        std::string().swap(file.data);
        // The running total fails on the first file that overruns the bundle limit.
        total += bytes->size();
        if (bytes->size() > kMaxFileBytes || total > kMaxBundleBytes)
            return fail("Skill bundle exceeds runtime size limit");
        // The std::map orders entries by path bytes, which gives the promised output order.
        by_path.emplace(std::move(file.path), std::move(*bytes));
    }
    // A folder may not also be a file, nor be spelt two ways (two folders on a case-insensitive disk).
    std::unordered_map<std::string, std::string> folder_spelling;
    for (const auto& [path, bytes] : by_path) {
        // This walks each ancestor from the deepest up: "a/b/c.md" checks "a/b" and then "a". A
        // file named "a" next to "a/x" fails, and so do "Docs/x" with "docs/y".
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            const std::string ancestor = path.substr(0, slash);
            const std::string lowered = unicode_lower(ancestor);
            if (lowered_paths.contains(lowered))
                return fail("Conflicting skill paths");
            auto [seen, inserted] = folder_spelling.emplace(lowered, ancestor);
            if (!inserted && seen->second != ancestor)
                return fail("Conflicting skill paths");
        }
    }
    std::vector<DecodedFile> out;
    out.reserve(by_path.size());
    for (auto& [path, bytes] : by_path)
        out.push_back({ path, std::move(bytes) });
    return out;
}

Result<void> write_file_exclusively(const fs::path& path, std::string_view bytes)
{
    // O_EXCL with O_NOFOLLOW fails if anything, a symbolic link included, already exists at
    // `path`, so no file is written through a link or over another file.
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return fail("Could not write cached skill");
    while (!bytes.empty()) {
        ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        // An interrupted write is retried; a write of 0 bytes counts as failure, which keeps the
        // loop from spinning.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail("Could not write cached skill");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // The fd is released first so UniqueFd does not close it again, and a close error is reported
    // because close can report a failed write.
    if (::close(fd.release()) < 0)
        return fail("Could not write cached skill");
    return {};
}

// Writes every file below the staging folder and renames it to the bundle folder.
Result<void> write_skill_bundle(const std::vector<DecodedFile>& files, const fs::path& staging, const fs::path& bundle)
{
    for (const auto& file : files) {
        const fs::path target = staging / file.path;
        if (!target.has_parent_path())
            return fail("Invalid skill file path");
        TRY(ensure_skill_directory(target.parent_path()));
        TRY(write_file_exclusively(target, file.bytes));
    }
    // RENAME_NOREPLACE: the bundle's name is fresh; should it exist all the same, nothing is replaced.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle.c_str(), RENAME_NOREPLACE) < 0)
        return fail("Could not publish cached skill");
    return {};
}

Result<std::string> fresh_uuid()
{
    // A failure to make a UUID is reported as a directory failure, since the UUID names a folder.
    auto uuid = core::uuid_v4();
    if (!uuid)
        return fail("Could not create skill runtime directory");
    return std::move(*uuid);
}

// Steps 5-13, under the cache's lock.
Result<void> sync_locked(SkillCache::Contents& contents, const account::ActiveAccount& active,
    const account::AccountId& user_id, BundleUpload upload)
{
    TRY(check_skill_account(contents, account::active_account_id(active), user_id));
    // An identical revision leaves the cache untouched; any other revision, an empty one included,
    // builds a new bundle.
    if (auto cached = contents.index.find(upload.skill_id);
        cached != contents.index.end() && cached->second->revision == upload.revision)
        return {};
    const auto files = TRY(decode_files(std::move(upload.files)));

    TRY(ensure_skill_directory(contents.root));
    // The folder names use hashes of the user and skill ids plus a fresh UUID, so every sync gets
    // a new bundle folder and never writes into one that a running script uses.
    const fs::path account_dir = contents.root / skill_hash_name(user_id.view());
    TRY(ensure_skill_directory(account_dir));
    const fs::path bundle_dir = account_dir / (skill_hash_name(upload.skill_id) + "-" + TRY(fresh_uuid()));
    const fs::path staging = account_dir / ("staging-" + TRY(fresh_uuid()));
    TRY(ensure_skill_directory(staging));
    if (auto written = write_skill_bundle(files, staging, bundle_dir); !written) {
        (void)remove_cached_skill(staging);
        return fail(std::move(written).error());
    }
    // Replacing the entry releases the index's hold on the earlier bundle, which is retired here unless a
    // script still runs from it.
    contents.index[upload.skill_id] = std::make_shared<CachedBundle>(upload.revision, bundle_dir, contents.root);
    return {};
}

} // namespace

bool is_valid_skill_path(std::string_view path)
{
    // The length limit covers the whole path, slashes included.
    if (path.empty() || path.size() > kMaxSkillPathBytes)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // A leading, trailing or doubled '/' produces an empty component, which fails: "docs/a.md"
        // passes, "/a" and "a//b" do not.
        if (!is_valid_component(path.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

Result<void> sync_skill_bundle(
    SkillCache& cache, const account::ActiveAccount& active, const account::AccountId& user_id, BundleUpload upload)
{
    // The sizes are checked before the lock is taken; the revision has only an upper bound, so an
    // empty revision is accepted.
    if (upload.skill_id.empty() || upload.skill_id.size() > kMaxSkillIdBytes
        || upload.revision.size() > kMaxRevisionBytes)
        return fail("Invalid skill cache entry");
    return cache.with(
        [&](SkillCache::Contents& contents) { return sync_locked(contents, active, user_id, std::move(upload)); });
}

Result<void> retain_skills(SkillCache& cache, const account::ActiveAccount& active, const account::AccountId& user_id,
    const std::vector<RetainedSkill>& keep)
{
    // The set is built outside the lock. An empty keep list drops every entry of this account's
    // index.
    std::set<std::string> kept;
    for (const auto& skill : keep)
        kept.insert(skill.skill_id);
    return cache.with([&](SkillCache::Contents& contents) -> Result<void> {
        TRY(check_skill_account(contents, account::active_account_id(active), user_id));
        std::vector<std::string> dropped;
        // The ids are collected first and erased afterwards, because erasing during the range loop
        // would invalidate its iterator.
        for (const auto& [skill_id, bundle] : contents.index)
            if (!kept.contains(skill_id))
                dropped.push_back(skill_id);
        for (const auto& skill_id : dropped)
            contents.index.erase(skill_id);
        return {};
    });
}

} // namespace zelvo::skills
