#pragma once
// The mail connector ("korvan_mail", "Korvan Mail"): the user's mailbox behind Korvan Mail Bridge on 127.0.0.1.
// It keeps its settings in the account's "korvan_mail.json" and the bridge password in secure storage; it never
// holds the password itself: every operation that needs it reads it from the store.
//
// Set-up (ConnectorSetup): connect with credentials checks them against the running bridge (IMAP, then SMTP)
// before anything is stored, then writes the settings with the keys the bridge presented, then the password
// when one was entered. Those writes finish even when the caller stops waiting for the connect (a cancel): the
// file and the password never disagree. Connect without credentials re-checks what is stored, requiring the
// recorded keys. Forget removes the password, then the file.
//
// Every tool call is logged with its input omitted and its result private: mail carries what others wrote to
// the user.
//
// Threads: any operation from any task at once. `config` sits in a Guarded with a reader lock and the credential
// state is an atomic; no lock is held across a wait. Connect and forget are serialised by the registry's operation
// guard.

#include "core/guarded.h"
#include "mail/timing.h"
#include "tools/auth/credential_state.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/korvan_mail/korvan_mail_config.h"
#include "tools/registry/connector.h"
#include "tools/registry/connector_config_store.h"

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace zelvo::tools::connectors::korvan_mail {

class KorvanMailConnector final : public Connector, public ConnectorSetup {
public:
    // `config` as loaded (none: not configured); `state` from one read of the stored password.
    KorvanMailConnector(std::shared_ptr<auth::SecretStore> secret_store, ConnectorConfigStore config_store,
        std::optional<KorvanMailConfig> config, auth::CredentialState state, mail::Timing timing = {});

    std::string_view id() const override { return kConnectorId; }
    ConnectorDescriptor descriptor() const override;
    std::shared_ptr<const std::vector<ToolDefinition>> shared_tools() const override;
    // "Not connected" without settings or password; "Secure storage is unavailable" when its last read failed.
    std::optional<std::string> status() const override;
    ToolExposure tool_exposure(std::string_view tool_name) const override;
    ToolHandling tool_handling(std::string_view tool_name, const core::Json& input) const override;
    ConnectorSetup* setup() const override { return const_cast<KorvanMailConnector*>(this); }

    core::Task<tl::expected<bool, ConnectorAuthError>> connect(
        std::optional<core::Json> credentials, bool background) override;
    core::Task<Result<void>> forget() override;

    // What the connector holds now (for the tests of its transitions).
    std::optional<KorvanMailConfig> config() const;
    auth::CredentialState credential_state() const { return m_credential_state.load(); }
    // What a tool call reads the password from, and its deadlines.
    const std::shared_ptr<auth::SecretStore>& secret_store() const { return m_secret_store; }
    mail::Timing timing() const { return m_timing; }

protected:
    StartedCall start_call(std::string tool_name, core::Json input) const override;

private:
    core::Task<tl::expected<bool, ConnectorAuthError>> connect_with(core::Json credentials);
    core::Task<tl::expected<bool, ConnectorAuthError>> recheck();
    // Writes the settings (with the keys), then the password when `entered`, then swaps the held state.
    core::Task<Result<void>> store(KorvanMailConfig config, std::optional<core::SecretBytes> entered);

    std::shared_ptr<auth::SecretStore> m_secret_store;
    ConnectorConfigStore m_config_store;
    core::Guarded<std::optional<KorvanMailConfig>, std::shared_mutex> m_config;
    std::atomic<auth::CredentialState> m_credential_state;
    mail::Timing m_timing;
};

} // namespace zelvo::tools::connectors::korvan_mail
