#include "tools/auth/secret_store.h"

#include "core/build_info.h"
#include "core/crypto.h"
#include "core/debug_quote.h"
#include "core/files.h"
#include "crash/crash.h"
#include "paths/paths.h"
#include "platform/data_protection.h"
#include "tools/auth/pending_deletes.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::tools::auth {

namespace {

constexpr std::string_view kKeyPrefix = "connector:";
constexpr std::string_view kInvalidKey = "invalid account-scoped secret key";

// Makes one folder of the store with mode 0700; an existing folder is accepted as it is.
Result<void> make_private_dir(const std::filesystem::path& path)
{
    if (::mkdir(path.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return fail(Error::from_errno(errno));
    struct stat info { };
    if (::stat(path.c_str(), &info) < 0)
        return fail(Error::from_errno(errno));
    if (!S_ISDIR(info.st_mode))
        return fail(Error::from_errno(ENOTDIR));
    return {};
}

// The secrets root and the account folder, made when missing; the folders above the root as any folder.
Result<void> make_secret_dirs(const std::filesystem::path& secret_file)
{
    auto account_dir = secret_file.parent_path();
    auto root = account_dir.parent_path();
    TRY(core::create_directories(root.parent_path()));
    TRY(make_private_dir(root));
    TRY(make_private_dir(account_dir));
    return {};
}

// The index of the first byte that is not part of a valid UTF-8 character, or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view text)
{
    std::size_t offset = 0;
    while (auto c = core::decode_first_char(text.substr(offset))) {
        if (!c->valid)
            return offset;
        offset += c->length;
    }
    return std::nullopt;
}

// The outcome of an operation's blocking task: its own result, or "secure storage task failed: <cause>" when
// the task ended without one.
template <typename T> Result<T> settle(Result<Result<T>> outcome)
{
    if (!outcome)
        return fail(Error::message("secure storage task failed: " + outcome.error().text()));
    return std::move(*outcome);
}

} // namespace

std::shared_ptr<AccountSecretStore> AccountSecretStore::for_account(account::AccountId account)
{
    return std::make_shared<AccountSecretStore>(std::move(account));
}

std::string full_secret_key(const account::AccountId& account, std::string_view name)
{
    std::string key;
    key.reserve(kKeyPrefix.size() + account.view().size() + 1 + name.size());
    key.append(kKeyPrefix).append(account.view()).append(":").append(name);
    return key;
}

Result<std::filesystem::path> secrets_root_dir()
{
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local && std::filesystem::path(local).is_absolute())
        return std::filesystem::path(local) / build::kAppIdentifier / "secrets";
    auto data = paths::local_data_dir();
    if (!data)
        return fail(Error::message("secure storage is unavailable: " + data.error().text()));
    return *data / "secrets";
}

std::filesystem::path account_secrets_dir(const std::filesystem::path& root, const account::AccountId& account)
{
    return root / core::sha256_hex(account.view());
}

Result<std::filesystem::path> secret_file_path(std::string_view full_key)
{
    auto root = TRY(secrets_root_dir());
    if (full_key.size() < kKeyPrefix.size() || !full_key.starts_with(kKeyPrefix))
        return fail(kInvalidKey.data());
    auto rest = full_key.substr(kKeyPrefix.size());
    auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon + 1 == rest.size())
        return fail(kInvalidKey.data());
    auto account = TRY(account::validate_account_id(rest.substr(0, colon)));
    return account_secrets_dir(root, account) / core::sha256_hex(rest.substr(colon + 1));
}

Result<void> remove_secret_file(std::string_view full_key)
{
    auto path = TRY(secret_file_path(full_key));
    if (::unlink(path.c_str()) < 0 && errno != ENOENT)
        return fail(Error::from_errno(errno).with_context("could not delete secret"));
    return {};
}

Result<void> write_secret_blocking(std::string_view full_key, std::string_view value)
{
    auto queue = pending_deletes_path();
    auto path = TRY(secret_file_path(full_key));
    if (value.size() > kMaxSecretBytes)
        return fail("secret is too large");
    auto blob = platform::DataProtection().protect(value);
    if (!blob)
        return fail(std::move(blob).error().with_context("could not encrypt secret"));

    auto stored = make_secret_dirs(path).and_then([&] {
        return core::write_file_atomically(
            path, *blob, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    });
    if (!stored)
        return fail(std::move(stored).error().with_context("could not store secret"));

    // The new value is stored; a queue failure is still the write's outcome, and the key stays queued.
    if (queue)
        return forget_pending_delete(*queue, full_key);
    return {};
}

Result<std::optional<core::SecretBytes>> read_secret_blocking(std::string_view full_key)
{
    auto queue = pending_deletes_path();
    if (!queue)
        return fail("could not check for withdrawn credentials");
    bool withdrawn;
    {
        std::lock_guard lock(pending_deletes_lock());
        auto keys = TRY(read_pending_deletes(*queue));
        withdrawn = keys.contains(std::string(full_key));
    }
    if (withdrawn) {
        auto removed = remove_secret_file(full_key);
        if (!removed)
            return fail(std::move(removed).error().with_context("a withdrawn credential could not be cleared yet"));
        // The file is gone; a key left in the queue is settled again at the next use.
        (void)forget_pending_delete(*queue, full_key);
        return std::optional<core::SecretBytes> {};
    }

    auto path = TRY(secret_file_path(full_key));
    // A file above the limit is refused from its size, unread; one that is no regular file is never read.
    auto bytes = core::read_file_if_exists(path, kMaxSecretBytes);
    if (!bytes && core::is_file_too_large(bytes.error()))
        return fail("secret is too large");
    if (!bytes)
        return fail(std::move(bytes).error().with_context("could not load secret"));
    if (!*bytes)
        return std::optional<core::SecretBytes> {};
    auto plaintext = platform::DataProtection().unprotect(**bytes);
    if (!plaintext)
        return fail(std::move(plaintext).error().with_context("could not decrypt secret"));
    if (auto bad = first_invalid_utf8(plaintext->view())) {
        crash::send_crash_message("zelvo.credentials", "Credential decoding failed");
        return fail(fmt::format("could not load secret: invalid UTF-8 at byte {}", *bad));
    }
    return std::optional<core::SecretBytes>(std::move(*plaintext));
}

Result<void> delete_secret_blocking(std::string_view full_key)
{
    auto queue = pending_deletes_path();
    auto removed = remove_secret_file(full_key);
    if (removed) {
        if (queue)
            (void)forget_pending_delete(*queue, full_key);
        return {};
    }
    if (!queue)
        return removed;

    // Defer: the key goes into the queue, and the deletion counts as done.
    auto deferred = [&]() -> Result<void> {
        std::lock_guard lock(pending_deletes_lock());
        auto keys = TRY(read_pending_deletes(*queue));
        if (keys.insert(std::string(full_key)).second)
            TRY(write_pending_deletes(*queue, keys));
        return {};
    }();
    if (!deferred)
        return fail(
            Error::message(removed.error().text() + "; and could not defer the delete: " + deferred.error().text()));
    return {};
}

core::Task<Result<void>> AccountSecretStore::write_secret(std::string name, core::SecretBytes value) const
{
    auto key = full_secret_key(m_account, name);
    // The jobs are named locals: g++ 12 relocates a temporary closure with captures bitwise when it is built
    // inside the co_await, which breaks the strings it holds.
    auto job = [key = std::move(key), value = std::move(value)]() mutable {
        auto written = write_secret_blocking(key, value.view());
        value.clear();
        return Result<Result<void>>(std::move(written));
    };
    auto outcome = co_await core::spawn_blocking(std::move(job));
    co_return settle(std::move(outcome));
}

core::Task<Result<std::optional<core::SecretBytes>>> AccountSecretStore::read_secret(std::string name) const
{
    auto key = full_secret_key(m_account, name);
    auto job = [key = std::move(key)] {
        return Result<Result<std::optional<core::SecretBytes>>>(read_secret_blocking(key));
    };
    auto outcome = co_await core::spawn_blocking(std::move(job));
    co_return settle(std::move(outcome));
}

core::Task<Result<void>> AccountSecretStore::delete_secret(std::string name) const
{
    auto key = full_secret_key(m_account, name);
    auto job = [key = std::move(key)] { return Result<Result<void>>(delete_secret_blocking(key)); };
    auto outcome = co_await core::spawn_blocking(std::move(job));
    co_return settle(std::move(outcome));
}

} // namespace zelvo::tools::auth
