/*
 * Keeps the pending-deletes folder in a process-wide slot guarded by its own mutex, and reads,
 * writes and trims the queue file under it. Callers hold pending_deletes_lock across a read and
 * the following write so that two changes cannot lose each other. forget_pending_delete takes that
 * lock itself, so it must not be called while the lock is already held.
 */
#include "tools/auth/pending_deletes.h"

#include "core/files.h"
#include "core/json.h"

#include <cerrno>

#include <unistd.h>

namespace zelvo::tools::auth {

namespace {

// This mutex guards only the folder value and is separate from the queue lock, so the path can be
// asked for while the queue lock is held.
struct PendingDir {
    std::mutex mutex;
    std::optional<std::filesystem::path> dir;
};

PendingDir& pending_dir()
{
    // A function-local static is initialised once, on first use, with thread safety.
    static PendingDir instance;
    return instance;
}

constexpr std::string_view kReadError = "could not read pending secret deletes";

} // namespace

void set_pending_deletes_dir(std::filesystem::path dir)
{
    auto& state = pending_dir();
    std::lock_guard lock(state.mutex);
    // Only the first call sets the folder; later values are dropped.
    if (!state.dir)
        state.dir = std::move(dir);
}

std::optional<std::filesystem::path> pending_deletes_path()
{
    auto& state = pending_dir();
    std::lock_guard lock(state.mutex);
    if (!state.dir)
        return std::nullopt;
    return *state.dir / kPendingDeletesFileName;
}

std::mutex& pending_deletes_lock()
{
    static std::mutex lock;
    return lock;
}

Result<std::set<std::string>> read_pending_deletes(const std::filesystem::path& path)
{
    auto text = core::read_file_if_exists(path);
    if (!text)
        return fail(std::move(text).error().with_context(kReadError));
    std::set<std::string> keys;
    // A missing file is an empty queue, not an error.
    if (!*text)
        return keys;
    auto json = core::parse_strict_json(**text);
    if (!json)
        return fail(std::move(json).error().with_context(kReadError));
    if (!json->is_array())
        return fail(Error(ErrorKind::Json, std::string(kReadError) + ": expected a JSON array of strings"));
    // Duplicate strings in the file collapse in the set.
    for (const auto& element : *json) {
        if (!element.is_string())
            return fail(Error(ErrorKind::Json, std::string(kReadError) + ": expected a JSON array of strings"));
        keys.insert(element.get<std::string>());
    }
    return keys;
}

Result<void> write_pending_deletes(const std::filesystem::path& path, const std::set<std::string>& keys)
{
    if (keys.empty()) {
        // An emptied queue deletes its file; ENOENT means it was already gone.
        if (::unlink(path.c_str()) < 0 && errno != ENOENT)
            return fail(Error::from_errno(errno).with_context("could not update pending secret deletes"));
        return {};
    }
    // On the first record the folder may not exist yet.
    TRY(core::create_directories(path.parent_path()));
    // std::set<std::string> orders by bytes (char_traits<char> compares as unsigned char).
    core::Json array = core::Json::array();
    for (const auto& key : keys)
        array.push_back(key);
    auto text = core::to_pretty_json(array);
    if (!text)
        return fail(std::move(text).error().with_context("could not record pending secret delete"));
    auto written = core::write_file_atomically(
        path, *text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (!written)
        return fail(std::move(written).error().with_context("could not record pending secret delete"));
    return {};
}

Result<void> forget_pending_delete(const std::filesystem::path& path, std::string_view full_key)
{
    std::lock_guard lock(pending_deletes_lock());
    auto keys = TRY(read_pending_deletes(path));
    auto found = keys.find(std::string(full_key));
    // For an absent key nothing is written, so the file is left untouched.
    if (found == keys.end())
        return {};
    keys.erase(found);
    return write_pending_deletes(path, keys);
}

} // namespace zelvo::tools::auth
