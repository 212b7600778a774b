#pragma once
// What the connector set (connector_set.h) and the steps of its changes (tool_server_changes.h) share: the check
// that a change's account is still the one the registry serves, where an account's secrets are kept, and what a
// tool server's save or removal changed. The set hands the first two to each step and passes the last two on to
// its callers.

#include "account/account_id.h"
#include "tools/auth/secret_store.h"

#include <functional>
#include <memory>

namespace zelvo::tools::assembly {

// Whether the account a build (or another change of the connector set) is for is still the active one, of the
// same generation. ConnectorSet gives it; a registration made when it answers false is dropped.
using StillActive = std::function<bool()>;

// The secret store of an account, for the tool-server changes (a save, a removal, the experimental servers the
// feature flag brings in). Set-up leaves the default, the account's store in the Secret Service.
using SecretStoreOf = std::function<std::shared_ptr<const auth::SecretStore>(const account::AccountId&)>;

// What a save of a tool server changed: `added` when the list held no server of its id.
struct ToolServerSaved {
    bool added { false };
};
// What a removal changed: `listed` when the list held the id.
struct ToolServerRemoved {
    bool listed { false };
};

} // namespace zelvo::tools::assembly
