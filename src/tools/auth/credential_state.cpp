#include "tools/auth/credential_state.h"

namespace zelvo::tools::auth {

CredentialState classify_secret_read(Result<std::optional<core::SecretBytes>> read)
{
    if (!read)
        return CredentialState::StoreFailed;
    const bool present = *read && !(*read)->empty();
    read = std::optional<core::SecretBytes> {}; // the value is zeroed here, not later
    return present ? CredentialState::Present : CredentialState::Missing;
}

} // namespace zelvo::tools::auth
