#pragma once
// The secret store: the credentials connectors need (tokens, passwords, client secrets), one encrypted file per
// secret, kept out of every configuration file.
//
// Layout. Secrets root: $LOCALAPPDATA/<app id>/secrets when LOCALAPPDATA is set to an absolute path, else the
// local data folder ($XDG_DATA_HOME/<app id>, or $HOME/.local/share/<app id>, paths.h) joined with "secrets".
// The environment is read anew at every operation. Below the root, one folder per account named by the 64
// lower-case hex digits of the SHA-256 of the account id, and in it one file per secret named by the SHA-256 of
// the secret's name (only the name, UTF-8 bytes): no path shows the account id or the name. Folders are made
// with mode 0700, files 0600. A file holds exactly the blob DataProtection::protect made of the value
// (platform/data_protection.h): nothing of the plaintext.
//
// Full key: "connector:" + account id + ":" + name. The name is any non-empty text, colons allowed; only the
// first colon after the account id separates the two. The store forms full keys itself; the queue of failed
// deletions (pending_deletes.h) holds full keys of every account.
//
// Writes go to a temporary file of their own (unique per write) that is then renamed over the secret file, so
// two writes of one secret at the same time never share a temporary file and the file always holds one whole
// value; the last rename wins.
//
// Error texts (returned to the caller; this module logs nothing):
//   "secure storage is unavailable: <cause>"       no secrets root (e.g. "... : Could not find local data
//                                                  directory: HOME is not set"); also the key's causes below
//   "invalid account-scoped secret key"             no "connector:" prefix, no colon after the account id, or
//                                                  an empty name
//   the account id texts of validate_account_id     the account part is rejected
//   "secret is too large"                           a value or a file of more than 4,294,967,295 bytes
//   "could not encrypt secret: <cause>"             DataProtection::protect failed (its text: no Secret
//                                                  Service, a locked keyring, ...)
//   "could not store secret: <system's text>"       making the folders, writing or renaming the file failed
//   "could not load secret: <cause>"                reading the file failed for another reason than its
//                                                  absence, or the plaintext is not UTF-8
//   "could not decrypt secret: <cause>"             DataProtection::unprotect failed
//   "could not delete secret: <system's text>"      removing the file failed for another reason than its absence
//   "could not check for withdrawn credentials"     a read while the pending-deletes folder is unset
//   "a withdrawn credential could not be cleared yet: <text>"
//   "<deletion text>; and could not defer the delete: <queue text>"
//   "secure storage task failed: <cause>"           the blocking task ended without a result
// A plaintext that is not UTF-8 also sends the crash-report message "Credential decoding failed" under
// "zelvo.credentials".

#include "account/account_id.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/secret_bytes.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::tools::auth {

inline constexpr std::uint64_t kMaxSecretBytes = 4'294'967'295u;

// Write, read and delete one secret by name. Every operation may run at the same time as any other, from any
// task; each forms the full key, hands the file and data-protection work to the blocking pool and waits for it
// (the task itself never blocks). Dropping an operation that has started does not stop its blocking work.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Stores `value` under `name`, replacing an earlier value; the value's buffer is zeroed when done.
    virtual core::Task<Result<void>> write_secret(std::string name, core::SecretBytes value) const = 0;
    // The value (valid UTF-8), or none when there is no secret of that name.
    virtual core::Task<Result<std::optional<core::SecretBytes>>> read_secret(std::string name) const = 0;
    // Removes the secret; success also when there was none, and when the removal failed but was queued.
    virtual core::Task<Result<void>> delete_secret(std::string name) const = 0;
};

// The store of one account. Immutable; shared through std::shared_ptr by the code that serves that account
// (callers keep their handle alive while an operation they started runs).
class AccountSecretStore final : public SecretStore {
public:
    static std::shared_ptr<AccountSecretStore> for_account(account::AccountId account);

    const account::AccountId& account() const { return m_account; }

    core::Task<Result<void>> write_secret(std::string name, core::SecretBytes value) const override;
    core::Task<Result<std::optional<core::SecretBytes>>> read_secret(std::string name) const override;
    core::Task<Result<void>> delete_secret(std::string name) const override;

    explicit AccountSecretStore(account::AccountId account)
        : m_account(std::move(account))
    {
    }

private:
    account::AccountId m_account;
};

// "connector:" + account id + ":" + name.
std::string full_secret_key(const account::AccountId& account, std::string_view name);

// The secrets root (see above), or "secure storage is unavailable: <cause>". Touches nothing on disk.
Result<std::filesystem::path> secrets_root_dir();

// The account's folder below `root`: root / sha256_hex(account id).
std::filesystem::path account_secrets_dir(const std::filesystem::path& root, const account::AccountId& account);

// The file of a full key: the root is resolved first (its error comes before any test of the key), then the
// key is checked as described above.
Result<std::filesystem::path> secret_file_path(std::string_view full_key);

// Removes the file of a full key; a missing file is success.
Result<void> remove_secret_file(std::string_view full_key);

// The blocking bodies of the three operations, for the blocking pool (or a plain thread).
Result<void> write_secret_blocking(std::string_view full_key, std::string_view value);
Result<std::optional<core::SecretBytes>> read_secret_blocking(std::string_view full_key);
Result<void> delete_secret_blocking(std::string_view full_key);

} // namespace zelvo::tools::auth
