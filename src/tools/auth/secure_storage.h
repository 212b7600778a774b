#pragma once
// Whether secure storage works in this session, decided once at start-up.

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/app.h"

#include <string_view>

namespace zelvo::tools::auth {

// Managed state: the answer of check_secure_storage at start-up; not revised while the process runs.
struct SecureStorageStatus {
    static constexpr std::string_view kStateName = "SecureStorageStatus";
    bool available { false };
};

// Success when the secrets root resolves and DataProtection can obtain its key (DataProtection::reachable: the
// keyring answers and holds the key unlocked, or can make it); else why not ("secure storage is unavailable:
// <cause>", or "secure storage task failed: <cause>"). Nothing is created, on disk or in the keyring, and no
// secret is read: the key is read, or made, by the first secret written or read. Runs its work on the blocking
// pool and ends within about DataProtection::kKeyringBound (2 s) even when the Secret Service never answers
// ("secure storage is unavailable: the Secret Service did not answer within 2 s").
core::Task<Result<void>> probe_secure_storage();

// probe_secure_storage as a yes or no; the set-up routine registers the answer as SecureStorageStatus. A no is
// logged once with its reason (warning, target "zelvo_lib::tools::auth"), e.g. "secure storage is unavailable:
// the Secret Service did not answer within 2 s".
core::Task<bool> check_secure_storage();

// Command "is_secure_storage_available" {}: answered at once with the bare JSON boolean held in
// SecureStorageStatus.
core::Json is_secure_storage_available(const SecureStorageStatus& status);

} // namespace zelvo::tools::auth
