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
// configuration change per connector at a time. Callers keep a store alive while an operation on it runs.
//
// Secrets: values travel as core::SecretBytes and are never logged; error texts name keys and expected types,
// never a value.

#include "account/active_account.h"
#include "core/http.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/secret_bytes.h"
#include "oauth/client.h"
#include "tools/auth/credential_state.h"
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

// The credential state that every connector kind with a setup shares (tools/auth/credential_state.h).
using auth::classify_secret_read;
using auth::CredentialState;

// Every secret name that may exist for `server_id` and `configs` (usually the server's own configuration, or its
// old and new ones): sorted by bytes, without duplicates.
std::vector<std::string> mcp_secret_keys(std::string_view server_id, const std::vector<McpServerConfig>& configs);

// SHA-256 (64 lower-case hex digits) of the compact JSON of the connection settings that decide where secrets go:
// ["stdio", command, args, {env in ascending key order}] or ["http", url, auth type].
std::string mcp_credential_binding(const McpServerConfig& config);

// The secret store of one tool server's connector. The binding is computed once, from the configuration it is
// made with, so a connector built from an edited configuration carries the new one.
// - read: reads P ":binding" first; when none is stored or another one, warns "mcp-{id}: saved credentials
//   aren't bound to this destination; reconnect to use it" and answers none without reading the name (nothing
//   is deleted by a read);
// - write: reads P ":binding"; when another binding is stored, deletes every name of mcp_secret_keys(id, {config})
//   but the binding name, in order (the first failure ends the write); writes the current binding unless it is
//   already stored; then the value;
// - delete: deletes the name; no binding is read or written.
// The account store's errors pass through unchanged.
class BoundSecretStore final : public auth::SecretStore {
public:
    BoundSecretStore(McpServerConfig config, std::shared_ptr<const auth::SecretStore> account_store);

    const std::string& server_id() const;
    const std::string& current_binding() const;
    // The configuration the binding was computed from.
    const McpServerConfig& config() const { return m_config; }

    core::Task<Result<void>> write_secret(std::string name, core::SecretBytes value) const override;
    core::Task<Result<std::optional<core::SecretBytes>>> read_secret(std::string name) const override;
    core::Task<Result<void>> delete_secret(std::string name) const override;

private:
    McpServerConfig m_config;
    std::string m_binding_name;
    std::string m_binding;
    std::shared_ptr<const auth::SecretStore> m_store;
};

// The state of the secrets `config` needs, every read through `store` and classified: stdio P ":env:" NAME per
// secret_env name (none: Present); token P ":token"; headers P ":header:" NAME per header (an empty list:
// Missing); oauth P; none: Present without a read. Combined: StoreFailed when any read failed, else Missing when
// any missed, else Present. All reads are made even after a failure.
core::Task<CredentialState> mcp_credential_state(const BoundSecretStore& store, McpServerConfig config);

// The OAuth state of one server, kept as one secret under P. Compact JSON, keys in this order:
//   {"client_id", "token_response", "granted_scopes", "token_received_at", "issuer"[, "client_secret"]}
// "token_response", "token_received_at" and "issuer" are written as null when absent. The token response is
// written "access_token", "token_type" ("bearer" and "mac" in lower case whatever case was received, any other
// type as received), "expires_in" / "refresh_token" / "scope" only when present, then every further member as
// received. "client_secret" is written only when a dynamically registered client got one: that secret belongs
// to the registered client id and goes with the record; a secret the user typed for a fixed client id stays
// under P ":client_secret" and is never copied here.
// Reading requires only "client_id"; missing keys are absent (granted_scopes empty), unknown keys ignored, and
// a token response needs "access_token" and "token_type" (strings).
struct OAuthCredentialRecord {
    std::string client_id {};
    std::optional<core::Json> token_response {}; // an object: the token endpoint's response (RFC 6749 §5.1)
    std::vector<std::string> granted_scopes {};
    std::optional<std::int64_t> token_received_at {}; // seconds since the Unix epoch
    std::optional<std::string> issuer {};
    std::optional<std::string> client_secret {}; // of a registered client only (see above)
};

// Errors (kind Json) name the key and the expected type, never a value: a token response that is not an object
// or lacks its access_token or token_type, or text that is not valid UTF-8.
Result<std::string> oauth_credential_record_to_text(const OAuthCredentialRecord& record);
// Errors (kind Json): the JSON reader's text, or "invalid OAuth credentials: ..." naming the key and the type it
// needs.
Result<OAuthCredentialRecord> oauth_credential_record_from_text(std::string_view text);

// The record of `credentials` (tokens received at 0 have no time), and back. `fixed_client`: the client is the
// one the configuration fixes, whose secret stays under P ":client_secret" and is left out of the record. A
// record without a token response gives no credentials (nothing the OAuth client can use); a token response
// whose members have the wrong types is an error (kind Json) naming the member.
OAuthCredentialRecord oauth_credential_record_of(const oauth::Credentials& credentials, bool fixed_client);
Result<std::optional<oauth::Credentials>> oauth_credentials_of(OAuthCredentialRecord record);

// The OAuth client's credential store for one server: the record under the connector id, through the
// connector's BoundSecretStore.
// - load: the record, or none (nothing stored, or stored under another binding). A record that does not parse
//   sends the crash-report message "Credential decoding failed" ("zelvo.credentials") and fails with the
//   reader's text. When the server's configuration fixes this record's client id, the client secret is the one
//   under P ":client_secret" (when stored and not empty).
// - save: a BoundSecretStore write of the record (so a changed destination first wipes the old secrets). A
//   record that cannot be written sends "Credential serialization failed" and nothing is stored.
// - remove: deletes P.
// Every failure is an error of kind Internal carrying the store's or the reader's text.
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

// The HTTP client the OAuth steps of a tool server use (discovery, registration, token requests): the program's
// client with its settings, every request carrying "User-Agent: Zelvo-Desktop/<program version>" and otherwise
// sent as it is.
core::HttpClient oauth_http_client(const core::HttpClient& shared);

// The signed-in account's secret store, or "no account is signed in".
Result<std::shared_ptr<const auth::SecretStore>> account_secret_store(const account::ActiveAccount& active);

// Deletes `names` in order; the first failure stops with "could not clear stored credentials: {store's text}"
// (names deleted before it stay deleted). An empty list succeeds.
core::Task<Result<void>> clear_stored_credentials(const auth::SecretStore& store, std::vector<std::string> names);

// clear_stored_credentials of mcp_secret_keys(server_id, configs).
core::Task<Result<void>> clear_mcp_credentials(
    const auth::SecretStore& store, std::string server_id, std::vector<McpServerConfig> configs);

} // namespace zelvo::tools::connectors::mcp
