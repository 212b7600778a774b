#pragma once
// What a connector's stored credentials amount to, as every connector kind with a setup reduces its secret reads:
// present, missing, or the secret store failed. The values are never kept.

#include "core/result.h"
#include "core/secret_bytes.h"

#include <cstdint>
#include <optional>

namespace zelvo::tools::auth {

// A connector's credential state, kept as its number: 0 the secrets are present, 1 missing, 2 the secret store
// failed. States combine by their number: the larger wins.
enum class CredentialState : std::uint8_t { Present = 0, Missing = 1, StoreFailed = 2 };

// The value is dropped at once: a failed read is StoreFailed, none or empty Missing, anything else Present.
CredentialState classify_secret_read(Result<std::optional<core::SecretBytes>> read);

} // namespace zelvo::tools::auth
