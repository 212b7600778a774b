#pragma once
// A tool server's secrets in the account's secret store, and the binding that keeps secrets typed for one
// destination from ever being sent to another.
//
// Names (P = "mcp-" + server id, also the connector id):
//   P                     the OAuthCredentialRecord as compact JSON (OAuth authentication)
//   P ":token"            the token of the "token" authentication
//   P ":client_secret"    the OAuth client secret the user typed (used with a fixed client_id)
//   P ":binding"          the binding the other secrets were stored under: 64 lower-case hex digits
//   P ":env:" NAME        a secret environment variable's value (a name from secret_env)
//   P ":header:" NAME     a secret request header's value (a CustomHeader's name)
//
// Threads: every operation is a task that may run on any thread; none holds a lock of its own. A BoundSecretStore
// is shared by its connector, the connector's McpCredentialStore and the session; the registry runs one connect or
// configuration change per connector at a time.
//
// Interface declared ahead of its body; the tool-server credentials work fills it in.

#include "account/active_account.h"
#include "core/http.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/secret_bytes.h"
#include "oauth/client.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/mcp_server_config.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::mcp {

inline constexpr std::string_view kCredentialsLogTarget = "zelvo_lib::tools::connectors::mcp::credentials";

// 0: the server's secrets are present; 1: missing; 2: the secret store failed.
enum class CredentialState : std::uint8_t { Present = 0, Missing = 1, StoreFailed = 2 };

// Every secret name that may exist for `server_id` and `configs` (usually the server's own configuration, or its
// old and new ones): sorted by bytes, without duplicates.
std::vector<std::string> mcp_secret_keys(std::string_view server_id, const std::vector<McpServerConfig>& configs);

// SHA-256 (64 lower-case hex digits) of the compact JSON of the connection settings that decide where secrets go:
// ["stdio", command, args, {env in ascending key order}] or ["http", url, auth type].
std::string mcp_credential_binding(const McpServerConfig& config);

// The secret store of one tool server's connector: reads answer none for secrets stored under another binding
// (with a warning), and the first write under a new binding wipes the server's old secrets first.
class BoundSecretStore final : public auth::SecretStore {
public:
    BoundSecretStore(McpServerConfig config, std::shared_ptr<const auth::SecretStore> account_store);

    const std::string& server_id() const;
    const std::string& current_binding() const;

    core::Task<Result<void>> write_secret(std::string name, core::SecretBytes value) const override;
    core::Task<Result<std::optional<core::SecretBytes>>> read_secret(std::string name) const override;
    core::Task<Result<void>> delete_secret(std::string name) const override;

private:
    McpServerConfig m_config;
    std::string m_binding_name;
    std::string m_binding;
    std::shared_ptr<const auth::SecretStore> m_store;
};

// The value is dropped at once: a failed read is StoreFailed, none or empty Missing, anything else Present.
CredentialState classify_secret_read(Result<std::optional<core::SecretBytes>> read);

// The state of the secrets `config` needs, every read through `store` (all reads are made even after a failure).
core::Task<CredentialState> mcp_credential_state(const BoundSecretStore& store, const McpServerConfig& config);

// The OAuth state of one server, kept as one secret under P: compact JSON
// {"client_id", "token_response", "granted_scopes", "token_received_at", "issuer"}.
struct OAuthCredentialRecord {
    std::string client_id;
    std::optional<core::Json> token_response; // the token endpoint's response (RFC 6749 §5.1), extras kept
    std::vector<std::string> granted_scopes;
    std::optional<std::int64_t> token_received_at; // seconds since the Unix epoch
    std::optional<std::string> issuer;
};

std::string oauth_credential_record_to_text(const OAuthCredentialRecord& record);
Result<OAuthCredentialRecord> oauth_credential_record_from_text(std::string_view text);

// The OAuth client's credential store for one server: the record under the connector id, through the
// connector's BoundSecretStore.
class McpCredentialStore final : public oauth::CredentialStore {
public:
    McpCredentialStore(std::string connector_id, std::shared_ptr<const BoundSecretStore> store);

    core::Task<Result<std::optional<oauth::Credentials>>> load() override;
    core::Task<Result<void>> save(oauth::Credentials credentials) override;
    core::Task<Result<void>> remove() override;

private:
    std::string m_name;
    std::shared_ptr<const BoundSecretStore> m_store;
};

// The HTTP client the OAuth steps of a tool server use: the program's client, every request carrying
// "User-Agent: Zelvo-Desktop/<version>".
core::HttpClient oauth_http_client(const core::HttpClient& shared);

// The signed-in account's secret store, or "no account is signed in".
Result<std::shared_ptr<const auth::SecretStore>> account_secret_store(const account::ActiveAccount& active);

// Deletes `names` in order; the first failure stops with "could not clear stored credentials: {store's text}".
core::Task<Result<void>> clear_stored_credentials(const auth::SecretStore& store, std::vector<std::string> names);

// clear_stored_credentials of mcp_secret_keys(server_id, configs).
core::Task<Result<void>> clear_mcp_credentials(
    const auth::SecretStore& store, std::string server_id, std::vector<McpServerConfig> configs);

} // namespace zelvo::tools::connectors::mcp
