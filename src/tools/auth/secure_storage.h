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

// Success when the secrets root resolves and DataProtection can obtain its key; else why not ("secure storage
// is unavailable: <cause>", or "secure storage task failed: <cause>"). Nothing is created on disk; the
// keyring's key is created when it is missing. Runs its work on the blocking pool.
core::Task<Result<void>> probe_secure_storage();

// probe_secure_storage as a yes or no; the set-up routine registers the answer as SecureStorageStatus.
core::Task<bool> check_secure_storage();

// Command "is_secure_storage_available" {}: answered at once with the bare JSON boolean held in
// SecureStorageStatus.
core::Json is_secure_storage_available(const SecureStorageStatus& status);

} // namespace zelvo::tools::auth
