#pragma once
// The Luminance connector (id "luminance"): the operations of the user's Luminance instance as tools, its
// configuration in "luminance.json" of the account folder, its three secrets in the account's secret store, and
// its set-up (the connector is its own ConnectorSetup).
//
// Threads: shared between tasks; any operation may run from any task at the same time. The configuration and
// the credential state sit behind reader locks and are only copied or replaced under them; a call copies the
// configuration when it starts. The client's token cache (api.h) is the only state a call changes. The registry
// runs at most one connect or forget of a connector at a time.
//
// Logging: a call's input is never logged and its result is withheld under "Luminance result omitted from logs":
// the results are the user's legal documents.

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/secret_bytes.h"
#include "tools/auth/credential_state.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/luminance/api.h"
#include "tools/connectors/luminance/luminance_config.h"
#include "tools/registry/connector.h"
#include "tools/registry/connector_config_store.h"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::tools::connectors::luminance {

inline constexpr std::string_view kLuminanceConnectorId = "luminance";
inline constexpr std::string_view kLuminanceResultOmitted = "Luminance result omitted from logs";

// The store of "luminance.json" in the account's folder, with this connector's texts.
ConnectorConfigStore luminance_config_store(shell::App app, account::AccountId account);

// The stored configuration: none when there is no file. A file that cannot be read, is no record or names an
// instance normalize_luminance_instance refuses is an error (the last two after the crash-report message
// "Luminance configuration load failed"); a record that passes is answered exactly as stored. Blocking.
Result<std::optional<LuminanceConfig>> load_luminance_config_file(const ConnectorConfigStore& store);

// The state of the secrets `auth` needs (classify_secret_read): access_token reads "luminance:access_token";
// client_credentials reads the Client ID, then the Client Secret, the larger state of the two winning.
core::Task<auth::CredentialState> luminance_credential_state(const auth::SecretStore& secrets, LuminanceAuth auth);

// A secret store that holds given values in memory, reads the first of a name, and writes and deletes nothing:
// the set-up's check runs on it before anything is stored.
class PendingSecretStore final : public auth::SecretStore {
public:
    explicit PendingSecretStore(std::vector<std::pair<std::string, core::SecretBytes>> values)
        : m_values(std::move(values))
    {
    }
    core::Task<Result<void>> write_secret(std::string name, core::SecretBytes value) const override;
    core::Task<Result<std::optional<core::SecretBytes>>> read_secret(std::string name) const override;
    core::Task<Result<void>> delete_secret(std::string name) const override;

private:
    std::vector<std::pair<std::string, core::SecretBytes>> m_values;
};

class LuminanceConnector final : public Connector, public ConnectorSetup {
public:
    // `store` is where set-up saves and forget removes the configuration (none: the set-up's throw-away check
    // connector, which never stores); `config` what was loaded; `state` the credential state computed for it.
    // `endpoint` only from tests. Ends the program when the HTTP client cannot be made (a fault of the build).
    static std::shared_ptr<LuminanceConnector> build(std::optional<ConnectorConfigStore> store,
        std::shared_ptr<const auth::SecretStore> secrets, std::optional<LuminanceConfig> config,
        auth::CredentialState state, LuminanceTestEndpoint endpoint = {});

    std::string_view id() const override { return kLuminanceConnectorId; }
    ConnectorDescriptor descriptor() const override;
    std::shared_ptr<const std::vector<ToolDefinition>> shared_tools() const override;
    std::optional<std::string> tool_fingerprint(std::string_view tool_name) const override;
    // None when configured with its secrets present; "Secure storage is unavailable" when they could not be
    // read; else "Not connected".
    std::optional<std::string> status() const override;
    // Private data; sends data out unless the tool is one of a GET operation (a name of no operation counts as
    // sending).
    ToolExposure tool_exposure(std::string_view tool_name) const override;
    ToolHandling tool_handling(std::string_view tool_name, const core::Json& input) const override;
    ConnectorSetup* setup() const override { return const_cast<LuminanceConnector*>(this); }

    // With credentials ({"instance", "auth", "client_id"?, "client_secret"?, "access_token"?}, or the five as
    // an array in that order): checked against the service first, then stored; blank secrets keep the stored
    // ones only for the same instance and mode. Without: the stored configuration and secrets checked again.
    // True when a secret was written.
    core::Task<tl::expected<bool, ConnectorAuthError>> connect(
        std::optional<core::Json> credentials, bool background) override;
    // Deletes the three secrets, then the file; empties the token cache; the connector is then not configured.
    core::Task<Result<void>> forget() override;

    std::optional<LuminanceConfig> current_config() const;
    void set_config(std::optional<LuminanceConfig> config);
    auth::CredentialState credential_state() const;
    void set_credential_state(auth::CredentialState state);
    LuminanceClient& client() const { return *m_client; }

    // Use build.
    LuminanceConnector(std::optional<ConnectorConfigStore> store, std::shared_ptr<const auth::SecretStore> secrets,
        std::unique_ptr<LuminanceClient> client, std::optional<LuminanceConfig> config, auth::CredentialState state,
        LuminanceTestEndpoint endpoint);

protected:
    StartedCall start_call(std::string tool_name, core::Json input) const override;

private:
    // The steps of a connect with credentials once its check has passed: they run to their end in a task of
    // their own, even when the caller stops waiting, so no new configuration is ever left beside the old
    // mode's secrets.
    struct Commit;
    static core::Task<tl::expected<bool, ConnectorAuthError>> commit(
        std::shared_ptr<LuminanceConnector> self, Commit commit);

    std::optional<ConnectorConfigStore> m_store;
    std::shared_ptr<const auth::SecretStore> m_secrets;
    std::unique_ptr<LuminanceClient> m_client;
    core::Guarded<std::optional<LuminanceConfig>, std::shared_mutex> m_config;
    core::Guarded<auth::CredentialState, std::shared_mutex> m_state;
    LuminanceTestEndpoint m_endpoint;
};

// The set-up's check: GET "/api2/users/me" through the connector's client and configuration. Its error is the
// user's text.
core::Task<Result<void>> check_luminance_connection(const LuminanceConnector& connector);

} // namespace zelvo::tools::connectors::luminance
