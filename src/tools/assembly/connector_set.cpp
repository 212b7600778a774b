#include "tools/assembly/connector_set.h"

#include "core/log.h"

namespace zelvo::tools::assembly {

namespace {
constexpr std::string_view kLogTarget = "zelvo_lib::tools";
}

core::Task<void> build_connector_set(shell::App app, std::optional<account::AccountId> account)
{
    (void)app;
    if (!account) {
        log::info(kLogTarget, "no account signed in; no connectors registered");
        co_return;
    }
    log::info(kLogTarget, "connectors are not built yet; none registered for {}", *account);
    co_return;
}

} // namespace zelvo::tools::assembly
