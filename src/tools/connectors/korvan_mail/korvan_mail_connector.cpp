/*
 * Implements the mail connector: its descriptor, status and tool policy, connecting through the
 * bridge test, and forgetting. The current settings sit in a lock-guarded optional and the
 * credential state in an atomic. store sets both only after the settings file and, when a password
 * was entered, secure storage were written; forget clears them only after both deletions. A
 * connect with credentials tests the bridge while accepting any key, records the keys it saw, then
 * saves the file and password in a spawned task. A connect without credentials runs the test again
 * with the stored password against the recorded keys.
 */
#include "tools/connectors/korvan_mail/korvan_mail_connector.h"

#include "core/oneshot.h"
#include "core/text.h"
#include "tools/connectors/korvan_mail/bridge_transport.h"
#include "tools/connectors/korvan_mail/mail_tool_calls.h"
#include "tools/connectors/korvan_mail/mail_tool_definitions.h"
#include "tools/icons/builtin_icons.h"

#include <utility>

namespace zelvo::tools::connectors::korvan_mail {

using core::Json;

namespace {

using ConnectOutcome = tl::expected<bool, ConnectorAuthError>;

tl::unexpected<ConnectorAuthError> auth_failed(std::string text)
{
    // Every connect failure built here is reported as an authentication failure carrying the given
    // text.
    return tl::unexpected(ConnectorAuthError::authentication_failed(std::move(text)));
}

} // namespace

KorvanMailConnector::KorvanMailConnector(std::shared_ptr<auth::SecretStore> secret_store,
    ConnectorConfigStore config_store, std::optional<KorvanMailConfig> config, auth::CredentialState state,
    mail::Timing timing)
    : m_secret_store(std::move(secret_store))
    , m_config_store(std::move(config_store))
    , m_config(std::move(config))
    , m_credential_state(state)
    , m_timing(timing)
{
}

std::optional<KorvanMailConfig> KorvanMailConnector::config() const
{
    // Returns a copy, so the lock is held only for the copy and not while the caller uses the
    // settings.
    return m_config.read([](const std::optional<KorvanMailConfig>& config) { return config; });
}

ConnectorDescriptor KorvanMailConnector::descriptor() const
{
    std::optional<KorvanBridgeConfig> shown;
    // Only the five page settings are shown; the recorded keys stay out of the descriptor.
    if (auto held = config())
        shown = bridge_config_of(*held);
    return ConnectorDescriptor {
        .id = std::string(kConnectorId),
        .display_name = "Korvan Mail",
        .description = std::nullopt,
        .version = "1.0.0",
        .icon = builtin_connector_icon(kConnectorId),
        .auth = korvan_bridge_auth(shown),
    };
}

std::shared_ptr<const std::vector<ToolDefinition>> KorvanMailConnector::shared_tools() const
{
    // The definitions are constants: made once, shared by every reader.
    static const auto tools = std::make_shared<const std::vector<ToolDefinition>>(korvan_mail_tool_definitions());
    return tools;
}

std::optional<std::string> KorvanMailConnector::status() const
{
    const bool configured
        = m_config.read([](const std::optional<KorvanMailConfig>& config) { return config.has_value(); });
    // An unconfigured connector reads "Not connected" whatever the credential state.
    if (!configured)
        return "Not connected";
    switch (m_credential_state.load()) {
    case auth::CredentialState::Present:
        // Configured with a password present: no status text.
        return std::nullopt;
    case auth::CredentialState::StoreFailed:
        return "Secure storage is unavailable";
    case auth::CredentialState::Missing:
        break;
    }
    return "Not connected";
}

ToolExposure KorvanMailConnector::tool_exposure(std::string_view tool_name) const
{
    // Reading tools are marked as exposing mail; every other tool is marked as one that sends out.
    if (is_reading_mail_tool(tool_name))
        return ToolExposure { .private_data = true, .mail = true };
    return ToolExposure { .private_data = true, .sends_out = true };
}

ToolHandling KorvanMailConnector::tool_handling(std::string_view, const Json&) const
{
    return ToolHandling { .input = InputLogging::Omitted, .result = ResultLogging::Private };
}

StartedCall KorvanMailConnector::start_call(std::string tool_name, Json input) const
{
    co_return co_await run_mail_tool(*this, std::move(tool_name), std::move(input));
}

core::Task<ConnectOutcome> KorvanMailConnector::connect(std::optional<Json> credentials, bool)
{
    // Credentials mean a fresh set-up; without them the stored settings and password are checked
    // again.
    if (credentials)
        co_return co_await connect_with(std::move(*credentials));
    co_return co_await recheck();
}

core::Task<ConnectOutcome> KorvanMailConnector::connect_with(Json credentials)
{
    auto input = read_setup_input(credentials);
    if (!input)
        co_return auth_failed("invalid Bridge settings: " + input.error().text());

    KorvanMailConfig config;
    // The username is trimmed before validation, so "  user " is stored as "user", and one made
    // only of spaces fails as empty.
    config.username = std::string(core::trim_unicode_white_space(input->username));
    config.imap_port = input->imap_port;
    config.smtp_port = input->smtp_port;
    config.imap_security = input->imap_security;
    config.smtp_security = input->smtp_security;
    if (auto valid = validate_korvan_mail_config(config); !valid)
        co_return auth_failed(valid.error().text());
    // This runs after trimming, so a trailing newline on the username is already gone, but any
    // line break in the password is refused.
    if (has_line_break(config.username) || has_line_break(input->password.view()))
        co_return auth_failed("Bridge username and password cannot contain line breaks");

    std::optional<core::SecretBytes> entered;
    core::SecretBytes password;
    // An entered password is kept twice: one copy goes to the test, the other is kept to be
    // stored.
    if (!input->password.empty()) {
        password = core::SecretBytes::copy_of(input->password.view());
        entered = std::move(input->password);
    } else {
        auto stored = co_await m_secret_store->read_secret(std::string(kPasswordSecret));
        if (!stored)
            co_return auth_failed(stored.error().text());
        // A missing or empty stored password leaves nothing to test with.
        if (!*stored || (*stored)->empty())
            co_return auth_failed("Bridge password is required");
        password = std::move(**stored);
    }

    // AcceptAny, because no keys are known yet; this test is what records them.
    auto tested = co_await test_bridge_connection(config, std::move(password), Pins::AcceptAny, m_timing);
    if (!tested)
        co_return auth_failed(tested.error().text());
    config.imap_certificate_sha256 = tested->imap_sha256;
    config.smtp_certificate_sha256 = tested->smtp_sha256;

    // From here on the writes run as a task of their own, holding the connector: a cancel drops this wait, not
    // them, so new settings never stand beside the old password.
    const bool stores_password = entered.has_value();
    // The oneshot carries the store's error back to this wait, or none on success.
    auto [sender, receiver] = core::make_oneshot<std::optional<Error>>();
    auto self = std::static_pointer_cast<KorvanMailConnector>(shared_from_this());
    core::spawn([](std::shared_ptr<KorvanMailConnector> connector, KorvanMailConfig config,
                    std::optional<core::SecretBytes> entered,
                    core::OneshotSender<std::optional<Error>> sender) -> core::Task<void> {
        auto stored = co_await connector->store(std::move(config), std::move(entered));
        sender.send(stored ? std::nullopt : std::optional<Error>(std::move(stored).error()));
    }(std::move(self), std::move(config), std::move(entered), std::move(sender)));
    auto written = co_await receiver.recv();
    // The receive itself failed, so no outcome of the writes arrived here.
    if (!written)
        co_return auth_failed(written.error().text());
    if (*written)
        co_return auth_failed((*written)->text());
    // True only when an entered password was written to secure storage.
    co_return stores_password;
}

core::Task<Result<void>> KorvanMailConnector::store(KorvanMailConfig config, std::optional<core::SecretBytes> entered)
{
    // The store and the config are captured by value, so the blocking job owns what it writes.
    auto save = [store = m_config_store, config] { return save_korvan_mail_config(store, config); };
    auto saved = co_await core::spawn_blocking(std::move(save));
    // A failed file save stops here, before the password or the held settings change.
    CO_TRY(saved);
    if (entered) {
        auto written = co_await m_secret_store->write_secret(std::string(kPasswordSecret), std::move(*entered));
        CO_TRY(written);
    }
    // The held settings and the Present state are set only after every write above has succeeded.
    m_config.with([&](std::optional<KorvanMailConfig>& held) { held = std::move(config); });
    m_credential_state.store(auth::CredentialState::Present);
    co_return Result<void> {};
}

core::Task<ConnectOutcome> KorvanMailConnector::recheck()
{
    auto config = this->config();
    if (!config)
        co_return tl::unexpected(ConnectorAuthError::requires_setup());
    auto stored = co_await m_secret_store->read_secret(std::string(kPasswordSecret));
    std::optional<core::SecretBytes> password;
    // The password is copied before the read result is moved into classify_secret_read below.
    if (stored && *stored && !(*stored)->empty())
        password = core::SecretBytes::copy_of((*stored)->view());
    const bool read_failed = !stored;
    // The credential state is refreshed from this read, whatever its outcome.
    m_credential_state.store(auth::classify_secret_read(std::move(stored)));
    if (read_failed)
        co_return auth_failed("secure storage is unavailable, so the stored Bridge password could not be read");
    if (!password)
        co_return tl::unexpected(ConnectorAuthError::requires_setup());
    // Recorded: the bridge must present the keys saved at set-up.
    auto tested = co_await test_bridge_connection(std::move(*config), std::move(*password), Pins::Recorded, m_timing);
    if (!tested)
        co_return auth_failed(tested.error().text());
    // False: a recheck stores no password.
    co_return false;
}

core::Task<Result<void>> KorvanMailConnector::forget()
{
    // The password is deleted first; if that fails, the file and the held settings stay as they
    // were.
    auto deleted = co_await m_secret_store->delete_secret(std::string(kPasswordSecret));
    CO_TRY(deleted);
    auto remove = [store = m_config_store] { return delete_korvan_mail_config(store); };
    auto removed = co_await core::spawn_blocking(std::move(remove));
    CO_TRY(removed);
    // The held settings are cleared only after both deletions have succeeded.
    m_config.with([](std::optional<KorvanMailConfig>& held) { held.reset(); });
    m_credential_state.store(auth::CredentialState::Missing);
    co_return Result<void> {};
}

} // namespace zelvo::tools::connectors::korvan_mail
