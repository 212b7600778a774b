#include "tools/auth/secure_storage.h"

#include "core/log.h"
#include "platform/data_protection.h"
#include "tools/auth/secret_store.h"

namespace zelvo::tools::auth {

namespace {
constexpr std::string_view kLogTarget = "zelvo_lib::tools::auth";
}

core::Task<Result<void>> probe_secure_storage()
{
    auto outcome = co_await core::spawn_blocking([] {
        // Whether the key can be had, without reading it: start-up moves no secret and leaves the key's reading
        // (the keyring's encrypted session, the cryptography library) to the first secret that is read or written.
        auto probed = secrets_root_dir().and_then([](auto&&) { return platform::DataProtection().reachable(); });
        return Result<Result<void>>(std::move(probed));
    });
    if (!outcome)
        co_return fail(Error::message("secure storage task failed: " + outcome.error().text()));
    co_return std::move(*outcome);
}

core::Task<bool> check_secure_storage()
{
    auto probed = co_await probe_secure_storage();
    // The one answer of the run: say why it is no, since the settings page only shows that it is.
    if (!probed)
        log::warn(kLogTarget, "{}", probed.error().text());
    co_return probed.has_value();
}

core::Json is_secure_storage_available(const SecureStorageStatus& status)
{
    return core::Json(status.available);
}

} // namespace zelvo::tools::auth
