/*
 * Implements the Luminance connector: it loads the stored record, reports status and tool
 * exposure, runs operations through its client, and sets up or forgets credentials. A connect with
 * credentials parses the settings input and normalizes the instance. It then gathers each needed
 * secret, either typed or kept from storage, and checks them against the service with a throw-away
 * connector backed by a PendingSecretStore. Only after that check passes does commit, in its own
 * spawned task, save the file, write typed secrets, delete the other mode's secrets, and hand the
 * checked token to the live client. Configuration and credential state are read and replaced only
 * through their Guarded locks.
 */
#include "tools/connectors/luminance/luminance_connector.h"

#include "core/json_read.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "core/text.h"
#include "crash/crash.h"
#include "tools/connectors/luminance/instance.h"
#include "tools/connectors/luminance/operations.h"
#include "tools/connectors/luminance/tool_list.h"
#include "tools/icons/builtin_icons.h"

#include <array>

namespace zelvo::tools::connectors::luminance {

namespace {

constexpr std::string_view kLogTarget = "zelvo_lib::tools::connectors::luminance";

// The seven messages the config store and config_parse_error use, in the slot order
// paths::ConfigFileTexts declares.
const paths::ConfigFileTexts kConfigTexts {
    "Failed to read Luminance config",
    "Failed to parse Luminance config",
    "Failed to create Luminance config directory",
    "Failed to serialize Luminance config",
    "Failed to write Luminance config",
    "Luminance configuration load failed",
    "Luminance configuration save failed",
};

constexpr std::string_view kNotConnected = "Not connected";
constexpr std::string_view kStorageUnavailable = "Secure storage is unavailable";
constexpr std::string_view kEnterAccessToken = "enter an access token";
constexpr std::string_view kEnterClientCredentials = "enter both the Client ID and the Client Secret";
constexpr std::string_view kStoredUnreadable
    = "secure storage is unavailable, so the stored Luminance credentials could not be read";
// Chosen by check_luminance_connection on a 401 or 403 when the mode is AccessToken;
// kIssuedTokenRefused covers client credentials.
constexpr std::string_view kAccessTokenRefused
    = "Luminance rejected the access token. Access tokens expire; generate a new one, or connect with a Client ID "
      "and Secret so Zelvo can renew it.";
constexpr std::string_view kIssuedTokenRefused
    = "Luminance issued a token but refused it. Check that the service user can use the Public API.";

using AuthResult = tl::expected<bool, ConnectorAuthError>;

ConnectorAuthError auth_failed(std::string text)
{
    return ConnectorAuthError::authentication_failed(std::move(text));
}

// What the settings page sends: the instance as typed, the mode and the three secret fields (absent, null and
// blank all count as blank).
struct SetupInput {
    std::string instance;
    LuminanceAuth auth { LuminanceAuth::ClientCredentials };
    std::string client_id;
    std::string client_secret;
    std::string access_token;
};

// Member names in array order. Indexes 2 to 4 are the secret fields and line up with the texts
// pointers in read_setup_input.
constexpr std::array<std::string_view, 5> kSetupFields { "instance", "auth", "client_id", "client_secret",
    "access_token" };

// Null reads as an empty string, so an explicit null secret counts as blank; any other non-string
// value fails.
Result<std::string> read_optional_text(const core::Json& value)
{
    if (value.is_null())
        return std::string();
    return core::read_string(value);
}

Result<SetupInput> read_setup_input(const core::Json& value)
{
    SetupInput input;
    // Same order as kSetupFields[2..4], so both the array and the object paths fill texts[i - 2]
    // for index i.
    std::string* texts[] = { &input.client_id, &input.client_secret, &input.access_token };
    if (value.is_array()) {
        // Instance and auth are required and trailing secrets may be left off. For example,
        // ["acme", "access_token", null, null, "tok"] fills only access_token, while ["acme",
        // "client_credentials"] leaves all three blank.
        if (value.size() < 2 || value.size() > kSetupFields.size())
            return fail(Error(
                ErrorKind::Json, "invalid length " + std::to_string(value.size()) + ", expected 2 to 5 elements"));
        input.instance = TRY(core::read_string(value[0]).map_error(
            [](Error error) { return std::move(error).with_context("element 0"); }));
        input.auth = TRY(read_luminance_auth(value[1]).map_error(
            [](Error error) { return std::move(error).with_context("element 1"); }));
        for (std::size_t i = 2; i < value.size(); ++i) {
            *texts[i - 2] = TRY(read_optional_text(value[i]).map_error(
                [i](Error error) { return std::move(error).with_context("element " + std::to_string(i)); }));
        }
        return input;
    }
    TRY(core::expect_object(value));
    input.instance = TRY(core::read_required_member(value, "instance", core::read_string));
    input.auth = TRY(core::read_required_member(value, "auth", read_luminance_auth));
    // An absent member yields nullopt, which becomes an empty string just as null does.
    for (std::size_t i = 2; i < kSetupFields.size(); ++i)
        *texts[i - 2] = TRY(core::read_optional_member(value, kSetupFields[i], read_optional_text)).value_or("");
    return input;
}

// The secrets a mode needs, in the order they are written, and those of the other mode, in the order they are
// deleted.
std::vector<std::string_view> secrets_of(LuminanceAuth auth)
{
    // The writing order here is also the order the check and commit see the secrets in; for
    // client_credentials the Client ID comes before the Client Secret.
    if (auth == LuminanceAuth::AccessToken)
        return { kAccessTokenSecret };
    return { kClientIdSecret, kClientSecretSecret };
}

std::vector<std::string_view> secrets_besides(LuminanceAuth auth)
{
    // Returns the other mode's secrets. For AccessToken these are the Client ID and Secret; for
    // ClientCredentials, the access token.
    return secrets_of(
        auth == LuminanceAuth::AccessToken ? LuminanceAuth::ClientCredentials : LuminanceAuth::AccessToken);
}

} // namespace

ConnectorConfigStore luminance_config_store(shell::App app, account::AccountId account)
{
    return ConnectorConfigStore(std::move(app), std::move(account), "luminance.json", kConfigTexts);
}

Result<std::optional<LuminanceConfig>> load_luminance_config_file(const ConnectorConfigStore& store)
{
    // The store answers none when there is no file, which maps to "not configured" rather than an
    // error.
    auto json = TRY(store.load());
    if (!json)
        return std::optional<LuminanceConfig> {};
    auto config = read_luminance_config(*json);
    if (!config)
        return fail(paths::config_parse_error(kConfigTexts, config.error()));
    // The instance is only validated here. The record is returned with its instance_url exactly as
    // stored, even when normalizing would change it, for example by dropping a trailing "/".
    if (auto checked = normalize_luminance_instance(config->instance_url); !checked)
        return fail(paths::config_parse_error(kConfigTexts, checked.error()));
    return std::optional<LuminanceConfig>(std::move(*config));
}

core::Task<auth::CredentialState> luminance_credential_state(const auth::SecretStore& secrets, LuminanceAuth auth)
{
    // Takes the maximum over the needed secrets, in the enum's order, starting from Present. For
    // client_credentials both secrets are read even when the first one already fails.
    auto state = auth::CredentialState::Present;
    for (auto name : secrets_of(auth)) {
        auto read = co_await secrets.read_secret(std::string(name));
        state = std::max(state, auth::classify_secret_read(std::move(read)));
    }
    co_return state;
}

core::Task<Result<void>> PendingSecretStore::write_secret(std::string, core::SecretBytes) const
{
    // Accepts and drops writes, so running the check connector cannot change the real secret
    // store.
    co_return Result<void> {};
}

core::Task<Result<std::optional<core::SecretBytes>>> PendingSecretStore::read_secret(std::string name) const
{
    // Linear search that returns a copy of the first value with the name. An unknown name reads as
    // absent, not as an error.
    for (const auto& [held, value] : m_values) {
        if (held == name)
            co_return std::optional<core::SecretBytes>(core::SecretBytes::copy_of(value.view()));
    }
    co_return std::optional<core::SecretBytes> {};
}

core::Task<Result<void>> PendingSecretStore::delete_secret(std::string) const
{
    co_return Result<void> {};
}

LuminanceConnector::LuminanceConnector(std::optional<ConnectorConfigStore> store,
    std::shared_ptr<const auth::SecretStore> secrets, std::unique_ptr<LuminanceClient> client,
    std::optional<LuminanceConfig> config, auth::CredentialState state, LuminanceTestEndpoint endpoint)
    : m_store(std::move(store))
    , m_secrets(std::move(secrets))
    , m_client(std::move(client))
    , m_config(std::move(config))
    , m_state(state)
    , m_endpoint(std::move(endpoint))
{
}

std::shared_ptr<LuminanceConnector> LuminanceConnector::build(std::optional<ConnectorConfigStore> store,
    std::shared_ptr<const auth::SecretStore> secrets, std::optional<LuminanceConfig> config,
    auth::CredentialState state, LuminanceTestEndpoint endpoint)
{
    // The client is made from the same secrets, so the check connector's client reads its secrets
    // from the PendingSecretStore.
    auto client = LuminanceClient::create(secrets, core::system_clock(), endpoint);
    if (!client)
        crash::fatal("the Luminance HTTP client can be made: " + client.error().text());
    return std::make_shared<LuminanceConnector>(
        std::move(store), std::move(secrets), std::move(*client), std::move(config), state, std::move(endpoint));
}

ConnectorDescriptor LuminanceConnector::descriptor() const
{
    // auth reflects the configuration at the time of the call; current_config copies it under the
    // read lock.
    return ConnectorDescriptor { .id = std::string(kLuminanceConnectorId),
        .display_name = "Luminance",
        .description = std::nullopt,
        .version = "1.0.0",
        .icon = builtin_connector_icon(kLuminanceConnectorId),
        .auth = luminance_auth(current_config()) };
}

std::shared_ptr<const std::vector<ToolDefinition>> LuminanceConnector::shared_tools() const
{
    return luminance_shared_tools();
}

std::optional<std::string> LuminanceConnector::tool_fingerprint(std::string_view tool_name) const
{
    return luminance_tool_fingerprint(tool_name);
}

std::optional<std::string> LuminanceConnector::status() const
{
    // The configuration is tested first, so an unconfigured connector reports "Not connected"
    // whatever the credential state holds.
    if (!current_config())
        return std::string(kNotConnected);
    switch (credential_state()) {
    case auth::CredentialState::Present:
        return std::nullopt;
    case auth::CredentialState::StoreFailed:
        return std::string(kStorageUnavailable);
    case auth::CredentialState::Missing:
        break;
    }
    return std::string(kNotConnected);
}

ToolExposure LuminanceConnector::tool_exposure(std::string_view tool_name) const
{
    const Operation* operation = find_luminance_operation(tool_name);
    // A name that matches no operation counts as sending data out, so it is never treated as
    // read-only.
    return ToolExposure { .private_data = true, .sends_out = !operation || !is_read_only_operation(*operation) };
}

ToolHandling LuminanceConnector::tool_handling(std::string_view, const core::Json&) const
{
    // The tool name and input are ignored: every call gets the same omitted input and withheld
    // result.
    return ToolHandling {
        .input = InputLogging::Omitted, .result = ResultLogging::Withheld, .result_text = kLuminanceResultOmitted
    };
}

std::optional<LuminanceConfig> LuminanceConnector::current_config() const
{
    // Returns a copy made under the shared lock, so callers never hold the lock while they use it.
    return m_config.read([](const std::optional<LuminanceConfig>& config) { return config; });
}

void LuminanceConnector::set_config(std::optional<LuminanceConfig> config)
{
    m_config.with([&](std::optional<LuminanceConfig>& held) { held = std::move(config); });
}

auth::CredentialState LuminanceConnector::credential_state() const
{
    return m_state.read([](auth::CredentialState state) { return state; });
}

void LuminanceConnector::set_credential_state(auth::CredentialState state)
{
    m_state.with([state](auth::CredentialState& held) { held = state; });
}

StartedCall LuminanceConnector::start_call(std::string tool_name, core::Json input) const
{
    // The tool name is checked before the configuration, so an unknown tool gets unknown_tool even
    // when not connected.
    const Operation* operation = find_luminance_operation(tool_name);
    if (!operation)
        co_return tl::unexpected(ToolError::unknown_tool(std::move(tool_name)));
    // The configuration is copied once here, so a connect or forget that replaces it during the
    // call does not change this request's instance or mode.
    auto config = current_config();
    if (!config)
        co_return tl::unexpected(ToolError::not_authenticated());
    auto result = co_await call_luminance_operation(*m_client, std::move(*config), *operation, std::move(input));
    co_return result;
}

core::Task<Result<void>> check_luminance_connection(const LuminanceConnector& connector)
{
    auto config = connector.current_config();
    if (!config)
        co_return fail(Error(ErrorKind::Message, "credentials are missing"));
    LuminanceRequest request;
    request.path = "/api2/users/me";
    // Goes through the connector's own client, so for the check connector the token is fetched
    // with the pending secrets and cached in its client.
    auto response = co_await send_luminance_request(connector.client(), *config, request);
    if (!response) {
        // A NotAuthenticated error from sending is reported as missing credentials, the same as
        // having no configuration.
        if (response.error().kind() == ToolErrorKind::NotAuthenticated)
            co_return fail(Error(ErrorKind::Message, "credentials are missing"));
        co_return fail(Error(ErrorKind::Message, response.error().message()));
    }
    const long status = response->http.status;
    if (status >= 200 && status <= 299)
        co_return Result<void> {};
    // Refusals get a hint that depends on the mode: an access token may have expired, whereas
    // client credentials did produce a token that the service then refused.
    if (status == 401 || status == 403) {
        const auto text = config->auth == LuminanceAuth::AccessToken ? kAccessTokenRefused : kIssuedTokenRefused;
        co_return fail(Error(ErrorKind::Message, std::string(text)));
    }
    // Any other status, such as 404 or 500, becomes luminance_http_error_text built from the
    // status and body.
    co_return fail(Error(ErrorKind::Message, luminance_http_error_text(status, response->http.body)));
}

// Everything commit needs, moved by value into the spawned task so it outlives the connect
// coroutine's frame.
struct LuminanceConnector::Commit {
    LuminanceConfig config;
    // The needed secrets in writing order; a value kept from storage is empty and not written again.
    std::vector<std::pair<std::string_view, core::SecretBytes>> typed;
    std::shared_ptr<LuminanceConnector> checked; // the throw-away connector whose check passed
};

core::Task<AuthResult> LuminanceConnector::connect(std::optional<core::Json> credentials, bool)
{
    // Reconnect path: the stored mode's secrets are classified, then checked against the service
    // with no change to anything stored.
    if (!credentials) {
        auto config = current_config();
        if (!config)
            co_return tl::unexpected(ConnectorAuthError::requires_setup());
        const auto state = co_await luminance_credential_state(*m_secrets, config->auth);
        // The state is stored before it is acted on, so status reflects this latest read even when
        // connect fails.
        set_credential_state(state);
        if (state == auth::CredentialState::StoreFailed)
            co_return tl::unexpected(auth_failed(std::string(kStoredUnreadable)));
        if (state == auth::CredentialState::Missing)
            co_return tl::unexpected(ConnectorAuthError::requires_setup());
        auto checked = co_await check_luminance_connection(*this);
        if (!checked)
            co_return tl::unexpected(auth_failed(checked.error().text()));
        // False, because this path writes no secret.
        co_return false;
    }

    auto input = read_setup_input(*credentials);
    if (!input)
        co_return tl::unexpected(auth_failed("invalid Luminance settings: " + input.error().text()));
    auto instance_url = normalize_luminance_instance(input->instance);
    if (!instance_url)
        co_return tl::unexpected(auth_failed(instance_url.error().text()));
    Commit commit { .config = LuminanceConfig { std::move(*instance_url), input->auth }, .typed = {}, .checked = {} };
    // Blank fields may fall back to stored secrets only when both the normalized instance and the
    // mode match the live configuration. For example, switching from access_token to
    // client_credentials on the same instance requires typing both client fields.
    const bool same = current_config() == commit.config;

    std::vector<std::pair<std::string, core::SecretBytes>> final_values;
    for (auto name : secrets_of(commit.config.auth)) {
        // Maps each secret name of the mode to the settings field it is typed in.
        const std::string& field = name == kAccessTokenSecret ? input->access_token
            : name == kClientIdSecret                         ? input->client_id
                                                              : input->client_secret;
        auto typed = core::trim_unicode_white_space(field);
        core::SecretBytes value = core::SecretBytes::copy_of(typed);
        // A storage read error aborts the connect. An absent stored secret leaves value empty,
        // which then fails as blank.
        if (typed.empty() && same) {
            auto stored = co_await m_secrets->read_secret(std::string(name));
            if (!stored)
                co_return tl::unexpected(auth_failed(stored.error().text()));
            if (*stored)
                value = std::move(**stored);
        }
        // The message names what the mode needs rather than which field was empty.
        if (value.empty()) {
            const auto text
                = commit.config.auth == LuminanceAuth::AccessToken ? kEnterAccessToken : kEnterClientCredentials;
            co_return tl::unexpected(auth_failed(std::string(text)));
        }
        // typed keeps only what the user entered, which is empty when the value came from storage,
        // so commit does not write it again. final_values holds the effective values the check
        // runs with.
        commit.typed.emplace_back(name, core::SecretBytes::copy_of(typed));
        final_values.emplace_back(std::string(name), std::move(value));
    }

    auto pending = std::make_shared<const PendingSecretStore>(std::move(final_values));
    // The throw-away connector has no store and only pending secrets; its state is set to Present,
    // since every needed value is non-empty.
    commit.checked = build(std::nullopt, std::move(pending), commit.config, auth::CredentialState::Present, m_endpoint);
    auto checked = co_await check_luminance_connection(*commit.checked);
    if (!checked)
        co_return tl::unexpected(auth_failed(checked.error().text()));

    // commit runs in its own spawned task and returns its result through the oneshot. Its steps
    // therefore keep running when this coroutine stops waiting.
    auto [sender, receiver] = core::make_oneshot<AuthResult>();
    auto self = std::static_pointer_cast<LuminanceConnector>(shared_from_this());
    auto job = [](std::shared_ptr<LuminanceConnector> self, Commit commit,
                   core::OneshotSender<AuthResult> sender) -> core::Task<void> {
        auto result = co_await LuminanceConnector::commit(std::move(self), std::move(commit));
        sender.send(std::move(result));
    };
    core::spawn(job(std::move(self), std::move(commit), std::move(sender)));
    auto committed = co_await receiver.recv();
    // A failed receive becomes an authentication failure carrying the receiver's error text.
    if (!committed)
        co_return tl::unexpected(auth_failed(committed.error().text()));
    co_return std::move(*committed);
}

core::Task<AuthResult> LuminanceConnector::commit(std::shared_ptr<LuminanceConnector> self, Commit commit)
{
    // The registry runs one connect or forget of a connector at a time; tool calls copy what they need.
    auto& live = *self;
    // Only connectors built with a store save the file; the check connector is built without one.
    if (live.m_store) {
        auto store = *live.m_store;
        auto json = luminance_config_to_json(commit.config);
        auto save = [store = std::move(store), json = std::move(json)] { return store.save(json); };
        // The file write is blocking, so it runs through spawn_blocking.
        auto saved = co_await core::spawn_blocking(std::move(save));
        if (!saved)
            co_return tl::unexpected(auth_failed(saved.error().text()));
    }
    // wrote becomes the connect result: true once any secret has been written.
    bool wrote = false;
    for (auto& [name, value] : commit.typed) {
        // Empty entries are secrets kept from storage and are skipped.
        if (value.empty())
            continue;
        auto written = co_await live.m_secrets->write_secret(std::string(name), std::move(value));
        if (!written)
            co_return tl::unexpected(auth_failed(written.error().text()));
        wrote = true;
    }
    // The other mode's secrets are deleted only after the new ones are written. The first storage
    // error stops commit before the live configuration is touched.
    for (auto name : secrets_besides(commit.config.auth)) {
        auto deleted = co_await live.m_secrets->delete_secret(std::string(name));
        if (!deleted)
            co_return tl::unexpected(auth_failed(deleted.error().text()));
    }
    // Moves the token the check obtained into the live client's cache, which holds the new token
    // from then on.
    auto token = co_await commit.checked->client().take_cached_token();
    co_await live.client().replace_cached_token(std::move(token));
    // The configuration and state are replaced last, only after every storage step has succeeded.
    live.set_config(std::move(commit.config));
    live.set_credential_state(auth::CredentialState::Present);
    co_return wrote;
}

core::Task<Result<void>> LuminanceConnector::forget()
{
    // All three secrets are deleted whatever the mode. The first failure returns before the file
    // or the token cache is touched.
    for (auto name : { kClientIdSecret, kClientSecretSecret, kAccessTokenSecret }) {
        auto deleted = co_await m_secrets->delete_secret(std::string(name));
        CO_TRY(deleted);
    }
    // Connectors without a store have no file to remove.
    if (m_store) {
        auto store = *m_store;
        auto remove = [store = std::move(store)] { return store.remove(); };
        auto removed = co_await core::spawn_blocking(std::move(remove));
        CO_TRY(removed);
    }
    std::optional<CachedToken> none;
    // Clearing the cached token means no later request can reuse a token from the forgotten
    // credentials.
    co_await m_client->replace_cached_token(std::move(none));
    set_config(std::nullopt);
    set_credential_state(auth::CredentialState::Missing);
    co_return Result<void> {};
}

} // namespace zelvo::tools::connectors::luminance
