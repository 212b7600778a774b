/*
 * Persists MCP connector credentials in an account secret store. BoundSecretStore ties a server's
 * secrets to a SHA-256 of its destination (command, args and environment, or URL and auth kind):
 * its first write after the destination changes deletes the secrets stored for the server, and
 * reads under a stale binding return nothing. McpCredentialStore saves OAuth credentials as a
 * compact JSON record through oauth_credential_record_of then _to_text, and loads them through
 * _from_text then oauth_credentials_of; the token response is checked on both paths. A fixed
 * client's secret lives in its own entry instead of inside the record. mcp_secret_keys lists the
 * key names used for cleanup.
 */
#include "tools/connectors/mcp/credentials.h"

#include "core/build_info.h"
#include "core/crypto.h"
#include "core/log.h"
#include "crash/crash.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <sodium.h>

namespace zelvo::tools::connectors::mcp {

namespace {

using core::Json;

// The category of the crash messages sent when a record fails to encode or decode; those messages
// contain no credential data.
constexpr std::string_view kCrashCategory = "zelvo.credentials";

// Names of the token response members the record writes first, in their order.
constexpr std::array<std::string_view, 5> kTokenMembers { "access_token", "token_type", "expires_in", "refresh_token",
    "scope" };

// Used in both directions so that these five names are never duplicated into or out of the extra
// members.
bool is_token_member(std::string_view name)
{
    return std::find(kTokenMembers.begin(), kTokenMembers.end(), name) != kTokenMembers.end();
}

// Every record or token-response problem becomes a Json-kind error with the same prefix.
tl::unexpected<Error> invalid(std::string_view what)
{
    return fail(Error(ErrorKind::Json, "invalid OAuth credentials: " + std::string(what)));
}

// Sequences of different length are unequal, and only ASCII A-Z is folded.
bool ascii_iequals(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// "bearer" and "mac" whatever their case; any other type as received.
std::string normal_token_type(std::string type)
{
    if (ascii_iequals(type, "bearer"))
        return "bearer";
    if (ascii_iequals(type, "mac"))
        return "mac";
    return type;
}

// A whole number that fits in 64 signed bits.
std::optional<std::int64_t> whole_number(const Json& value)
{
    // Floating-point values such as 3.0 are rejected because they aren't integers. An unsigned
    // value above 2^63-1 is also rejected rather than wrapping negative.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()
        && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    return std::nullopt;
}

// An optional string member: missing and null are none. `where` names the object for the error.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key, std::string_view where)
{
    // A present value that is neither null nor a string is an error. `where` is appended, so a bad
    // scope reads "\"scope\" of \"token_response\" must be a string", and an empty `where` names
    // the record itself.
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string> {};
    if (!found->is_string())
        return invalid("\"" + std::string(key) + "\"" + std::string(where) + " must be a string");
    return std::optional<std::string>(found->get<std::string>());
}

// The token response's members as the OAuth client keeps them (received_at is the caller's).
Result<oauth::Tokens> tokens_of(const Json& response)
{
    constexpr std::string_view where = " of \"token_response\"";
    if (!response.is_object())
        return invalid("\"token_response\" must be an object");
    oauth::Tokens tokens;
    // Both required members are checked for presence and type before anything is read, so the at()
    // calls below cannot throw.
    for (std::string_view key : { std::string_view("access_token"), std::string_view("token_type") }) {
        auto found = response.find(key);
        if (found == response.end())
            return invalid("\"" + std::string(key) + "\"" + std::string(where) + " is missing");
        if (!found->is_string())
            return invalid("\"" + std::string(key) + "\"" + std::string(where) + " must be a string");
    }
    tokens.access_token = response.at("access_token").get<std::string>();
    tokens.token_type = normal_token_type(response.at("token_type").get<std::string>());
    // A null expires_in counts as absent. -1, 1.5 and "60" are all rejected.
    if (auto expires = response.find("expires_in"); expires != response.end() && !expires->is_null()) {
        auto seconds = whole_number(*expires);
        if (!seconds || *seconds < 0)
            return invalid("\"expires_in\" of \"token_response\" must be a whole number of seconds, not negative");
        tokens.expires_in = *seconds;
    }
    tokens.refresh_token = TRY(optional_string(response, "refresh_token", where));
    tokens.scope = TRY(optional_string(response, "scope", where));
    // Every unknown member is kept verbatim in extra; the five known ones are left out because
    // they already have typed fields.
    for (const auto& [name, value] : response.items()) {
        if (!is_token_member(name))
            tokens.extra[name] = value;
    }
    return tokens;
}

// The token response as the record writes it: the five known members in order, then the others as received.
Json response_of(const oauth::Tokens& tokens)
{
    Json out = Json::object();
    out["access_token"] = tokens.access_token;
    // The type is normalised again, because Tokens can also come from the OAuth client rather than
    // from tokens_of.
    out["token_type"] = normal_token_type(tokens.token_type);
    if (tokens.expires_in)
        out["expires_in"] = *tokens.expires_in;
    if (tokens.refresh_token)
        out["refresh_token"] = *tokens.refresh_token;
    if (tokens.scope)
        out["scope"] = *tokens.scope;
    // An extra member that reuses a known name is skipped, so the typed fields written above
    // always win.
    if (tokens.extra.is_object()) {
        for (const auto& [name, value] : tokens.extra.items()) {
            if (!is_token_member(name))
                out[name] = value;
        }
    }
    return out;
}

template <class T> Json optional_json(const std::optional<T>& value)
{
    // An absent value is written as JSON null instead of leaving the member out.
    return value ? Json(*value) : Json(nullptr);
}

// Whether `client_id` is the client the server's configuration fixes (its secret lives under P ":client_secret").
bool is_fixed_client(const McpServerConfig& config, std::string_view client_id)
{
    // Only an HTTP server with OAuth auth and a configured client_id can have a fixed client.
    const auto* http = std::get_if<McpHttpConfig>(&config.transport);
    if (!http)
        return false;
    const auto* oauth = std::get_if<OAuthAuth>(&http->auth);
    return oauth && oauth->client_id && *oauth->client_id == client_id;
}

Error store_error(const Error& error)
{
    // The kind is replaced with Internal and only the text is kept, so store and decode failures
    // reach OAuth callers in one form.
    return Error(ErrorKind::Internal, error.text());
}

} // namespace

std::vector<std::string> mcp_secret_keys(std::string_view server_id, const std::vector<McpServerConfig>& configs)
{
    // The server's own four keys are always listed, even when configs is empty.
    const std::string p = mcp_connector_id(server_id);
    std::vector<std::string> keys { p, p + ":token", p + ":client_secret", p + ":binding" };
    for (const auto& config : configs) {
        const std::string q = mcp_connector_id(config.id);
        if (const auto* stdio = std::get_if<McpStdioConfig>(&config.transport)) {
            for (const auto& name : stdio->secret_env)
                keys.push_back(q + ":env:" + name);
            continue;
        }
        // Anything that isn't stdio is read as HTTP; std::get throws if it isn't.
        const auto& auth = std::get<McpHttpConfig>(config.transport).auth;
        if (std::holds_alternative<TokenAuth>(auth)) {
            keys.push_back(q + ":token");
        } else if (const auto* headers = std::get_if<HeadersAuth>(&auth)) {
            keys.insert(keys.end(), { q, q + ":token", q + ":client_secret" });
            for (const auto& header : headers->headers)
                keys.push_back(q + ":header:" + header.name);
        } else if (std::holds_alternative<OAuthAuth>(auth)) {
            keys.insert(keys.end(), { q, q + ":token", q + ":client_secret" });
        }
    }
    // std::string orders by unsigned bytes (char_traits<char>), which is the byte order wanted.
    std::sort(keys.begin(), keys.end());
    // Duplicates arise when configs contains the server itself (the same p and p:token again);
    // sorting first lets unique drop every one of them.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::string mcp_credential_binding(const McpServerConfig& config)
{
    Json array = Json::array();
    if (const auto* stdio = std::get_if<McpStdioConfig>(&config.transport)) {
        Json env = Json::object();
        for (const auto& [name, value] : stdio->env) // std::map: ascending byte order
            env[name] = value;
        // The hash covers command, args and the plain environment, but not secret_env names, so a
        // change to any of the covered values unbinds the stored secrets.
        array = Json::array({ "stdio", stdio->command, stdio->args, std::move(env) });
    } else {
        const auto& http = std::get<McpHttpConfig>(config.transport);
        static constexpr std::array<std::string_view, 4> kAuthNames { "oauth", "token", "headers", "none" };
        // The name is chosen by the auth variant's alternative index, so it stays correct only
        // while those alternatives keep this order; at() throws on a fifth alternative.
        array = Json::array({ "http", http.url, std::string(kAuthNames.at(http.auth.index())) });
    }
    // Configurations come from strict JSON, so their text is valid UTF-8; should a byte sequence not be, it is
    // replaced rather than making the binding fail.
    return core::sha256_hex(array.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The binding is computed once here; a changed configuration needs a new store before it takes
// effect.
BoundSecretStore::BoundSecretStore(McpServerConfig config, std::shared_ptr<const auth::SecretStore> account_store)
    : m_config(std::move(config))
    , m_binding_name(mcp_connector_id(m_config.id) + ":binding")
    , m_binding(mcp_credential_binding(m_config))
    , m_store(std::move(account_store))
{
}

const std::string& BoundSecretStore::server_id() const
{
    return m_config.id;
}

const std::string& BoundSecretStore::current_binding() const
{
    return m_binding;
}

core::Task<Result<void>> BoundSecretStore::write_secret(std::string name, core::SecretBytes value) const
{
    auto read = co_await m_store->read_secret(m_binding_name);
    auto stored = CO_TRY(read);
    // A missing binding and a different binding both count as unbound.
    const bool bound = stored && stored->equals(m_binding);
    if (!bound) {
        // Deletion happens only when a different binding was stored; the very first write has
        // nothing to clear. The keys come from the current configuration.
        if (stored) {
            // Secrets stored for another destination go before anything is stored for this one.
            for (auto& key : mcp_secret_keys(m_config.id, { m_config })) {
                // The binding entry is overwritten just below instead of being deleted.
                if (key == m_binding_name)
                    continue;
                auto deleted = co_await m_store->delete_secret(std::move(key));
                CO_TRY(deleted);
            }
        }
        // The binding is written before the secret, so the secret reads back as bound. If this
        // write fails, the secret is never stored.
        auto binding = core::SecretBytes::copy_of(m_binding);
        auto written = co_await m_store->write_secret(m_binding_name, std::move(binding));
        CO_TRY(written);
    }
    co_return co_await m_store->write_secret(std::move(name), std::move(value));
}

core::Task<Result<std::optional<core::SecretBytes>>> BoundSecretStore::read_secret(std::string name) const
{
    auto read = co_await m_store->read_secret(m_binding_name);
    auto stored = CO_TRY(read);
    // An unbound destination yields no value and a warning, not an error, so callers treat it as
    // missing credentials.
    if (!stored || !stored->equals(m_binding)) {
        log::warn(kCredentialsLogTarget,
            "mcp-{}: saved credentials aren't bound to this destination; reconnect to use it", m_config.id);
        co_return std::optional<core::SecretBytes> {};
    }
    co_return co_await m_store->read_secret(std::move(name));
}

core::Task<Result<void>> BoundSecretStore::delete_secret(std::string name) const
{
    // Deletion isn't gated by the binding, so stale secrets can always be removed.
    co_return co_await m_store->delete_secret(std::move(name));
}

core::Task<CredentialState> mcp_credential_state(const BoundSecretStore& store, McpServerConfig config)
{
    const std::string p = mcp_connector_id(config.id);
    std::vector<std::string> names;
    if (const auto* stdio = std::get_if<McpStdioConfig>(&config.transport)) {
        for (const auto& name : stdio->secret_env)
            names.push_back(p + ":env:" + name);
    } else {
        const auto& auth = std::get<McpHttpConfig>(config.transport).auth;
        if (std::holds_alternative<TokenAuth>(auth)) {
            names.push_back(p + ":token");
        } else if (const auto* headers = std::get_if<HeadersAuth>(&auth)) {
            // Header auth with no headers configured can never be complete, so it reports Missing
            // without any reads.
            if (headers->headers.empty())
                co_return CredentialState::Missing;
            for (const auto& header : headers->headers)
                names.push_back(p + ":header:" + header.name);
        } else if (std::holds_alternative<OAuthAuth>(auth)) {
            // The OAuth record is stored under the bare connector id.
            names.push_back(p);
        }
    }
    auto state = CredentialState::Present;
    for (auto& name : names) {
        auto read = co_await store.read_secret(std::move(name));
        // Reads go through the bound store, so an unbound destination reads as empty. The result
        // is the greatest of Present and every read's class in enum order; with no names to read,
        // it stays Present.
        state = std::max(state, classify_secret_read(std::move(read)));
    }
    co_return state;
}

Result<std::string> oauth_credential_record_to_text(const OAuthCredentialRecord& record)
{
    Json out = Json::object();
    out["client_id"] = record.client_id;
    if (record.token_response) {
        // The response is parsed and rewritten, so an invalid one fails serialisation and a valid
        // one is stored in normalised form.
        auto tokens = TRY(tokens_of(*record.token_response));
        out["token_response"] = response_of(tokens);
    } else {
        out["token_response"] = nullptr;
    }
    out["granted_scopes"] = record.granted_scopes;
    out["token_received_at"] = optional_json(record.token_received_at);
    out["issuer"] = optional_json(record.issuer);
    // Left out entirely when absent, whereas issuer and token_received_at are written as null.
    if (record.client_secret)
        out["client_secret"] = *record.client_secret;
    return core::to_compact_json(out);
}

Result<OAuthCredentialRecord> oauth_credential_record_from_text(std::string_view text)
{
    const Json json = TRY(core::parse_strict_json(text));
    if (!json.is_object())
        return invalid("the record must be an object");
    OAuthCredentialRecord record;
    auto client_id = json.find("client_id");
    if (client_id == json.end())
        return invalid("\"client_id\" is missing");
    if (!client_id->is_string())
        return invalid("\"client_id\" must be a string");
    record.client_id = client_id->get<std::string>();
    if (auto response = json.find("token_response"); response != json.end() && !response->is_null()) {
        // Checked for validity but kept as received; normalisation happens only when it becomes
        // Tokens in oauth_credentials_of.
        TRY(tokens_of(*response));
        record.token_response = *response;
    }
    if (auto scopes = json.find("granted_scopes"); scopes != json.end() && !scopes->is_null()) {
        // A list with any non-string element is rejected whole; null counts as absent.
        const bool strings = scopes->is_array()
            && std::all_of(scopes->begin(), scopes->end(), [](const Json& scope) { return scope.is_string(); });
        if (!strings)
            return invalid("\"granted_scopes\" must be a list of strings");
        for (const auto& scope : *scopes)
            record.granted_scopes.push_back(scope.get<std::string>());
    }
    if (auto at = json.find("token_received_at"); at != json.end() && !at->is_null()) {
        auto seconds = whole_number(*at);
        // Unlike expires_in, a negative time is accepted here.
        if (!seconds)
            return invalid("\"token_received_at\" must be a whole number of seconds");
        record.token_received_at = *seconds;
    }
    record.issuer = TRY(optional_string(json, "issuer", ""));
    record.client_secret = TRY(optional_string(json, "client_secret", ""));
    return record;
}

OAuthCredentialRecord oauth_credential_record_of(const oauth::Credentials& credentials, bool fixed_client)
{
    OAuthCredentialRecord record;
    record.client_id = credentials.client.client_id;
    record.token_response = response_of(credentials.tokens);
    record.granted_scopes = credentials.granted_scopes;
    // 0 means the receipt time is unknown and is left out of the record; value_or(0) in
    // oauth_credentials_of restores it.
    if (credentials.tokens.received_at != 0)
        record.token_received_at = credentials.tokens.received_at;
    record.issuer = credentials.issuer;
    // A fixed client's secret is kept in its own entry, and an empty secret is dropped, so neither
    // goes into the record.
    if (!fixed_client && credentials.client.client_secret && !credentials.client.client_secret->empty())
        record.client_secret = credentials.client.client_secret;
    return record;
}

Result<std::optional<oauth::Credentials>> oauth_credentials_of(OAuthCredentialRecord record)
{
    // A record with no token response gives no credentials and no error, even when it has a
    // client_id.
    if (!record.token_response)
        return std::optional<oauth::Credentials> {};
    auto tokens = TRY(tokens_of(*record.token_response));
    oauth::Credentials credentials;
    credentials.client.client_id = std::move(record.client_id);
    if (record.client_secret && !record.client_secret->empty())
        credentials.client.client_secret = std::move(record.client_secret);
    credentials.tokens = std::move(tokens);
    credentials.tokens.received_at = record.token_received_at.value_or(0);
    credentials.granted_scopes = std::move(record.granted_scopes);
    credentials.issuer = std::move(record.issuer);
    return std::optional<oauth::Credentials>(std::move(credentials));
}

McpCredentialStore::McpCredentialStore(std::string connector_id, std::shared_ptr<const BoundSecretStore> store)
    : m_name(std::move(connector_id))
    , m_store(std::move(store))
{
}

core::Task<Result<std::optional<oauth::Credentials>>> McpCredentialStore::load()
{
    auto read = co_await m_store->read_secret(m_name);
    if (!read)
        co_return fail(store_error(read.error()));
    if (!*read)
        co_return std::optional<oauth::Credentials> {};
    auto record = oauth_credential_record_from_text((*read)->view());
    // The decrypted bytes are released as soon as they are parsed, before the next await.
    read = std::optional<core::SecretBytes> {};
    std::optional<Error> decode_error;
    std::optional<oauth::Credentials> credentials;
    if (record) {
        // Decided before the record is moved into the conversion below.
        const bool fixed = is_fixed_client(m_store->config(), record->client_id);
        auto converted = oauth_credentials_of(std::move(*record));
        if (!converted)
            decode_error = std::move(converted.error());
        else
            credentials = std::move(*converted);
        if (credentials && fixed) {
            // The configured client's secret is the one the user typed, kept beside the record.
            auto secret = co_await m_store->read_secret(mcp_connector_id(m_store->server_id()) + ":client_secret");
            if (!secret)
                co_return fail(store_error(secret.error()));
            // Any secret from the record is discarded; the separately stored secret replaces it,
            // and an empty one leaves none. That entry is named after server_id(), not after
            // m_name.
            credentials->client.client_secret.reset();
            if (*secret && !(*secret)->empty())
                credentials->client.client_secret = std::string((*secret)->view());
        }
    } else {
        decode_error = std::move(record.error());
    }
    if (decode_error) {
        // The crash message carries only a fixed text; the caller still gets the decode error as
        // Internal.
        crash::send_crash_message(kCrashCategory, "Credential decoding failed");
        co_return fail(store_error(*decode_error));
    }
    co_return credentials;
}

core::Task<Result<void>> McpCredentialStore::save(oauth::Credentials credentials)
{
    const bool fixed = is_fixed_client(m_store->config(), credentials.client.client_id);
    auto text = oauth_credential_record_to_text(oauth_credential_record_of(credentials, fixed));
    if (!text) {
        crash::send_crash_message(kCrashCategory, "Credential serialization failed");
        co_return fail(store_error(text.error()));
    }
    auto value = core::SecretBytes::copy_of(*text);
    // Wipes the plaintext JSON once it has been copied into SecretBytes. The write below goes
    // through the bound store, so a changed destination clears older secrets first.
    sodium_memzero(text->data(), text->size());
    auto written = co_await m_store->write_secret(m_name, std::move(value));
    if (!written)
        co_return fail(store_error(written.error()));
    co_return Result<void> {};
}

core::Task<Result<void>> McpCredentialStore::remove()
{
    auto deleted = co_await m_store->delete_secret(m_name);
    if (!deleted)
        co_return fail(store_error(deleted.error()));
    co_return Result<void> {};
}

// The shared client's options are copied and only the user agent changes.
core::HttpClient oauth_http_client(const core::HttpClient& shared)
{
    auto options = shared.options();
    options.user_agent = "Zelvo-Desktop/" + std::string(build::kVersion);
    // The shared client's settings were checked when it was made, and the agent is plain ASCII: this cannot
    // fail, and value() would end the program loudly rather than send a request without it.
    return core::HttpClient::create(std::move(options)).value();
}

Result<std::shared_ptr<const auth::SecretStore>> account_secret_store(const account::ActiveAccount& active)
{
    auto account = account::active_account_id(active);
    // With no active account, this fails with that message instead of returning a store.
    if (!account)
        return fail("no account is signed in");
    return std::shared_ptr<const auth::SecretStore>(auth::AccountSecretStore::for_account(std::move(*account)));
}

core::Task<Result<void>> clear_stored_credentials(const auth::SecretStore& store, std::vector<std::string> names)
{
    // Stops at the first failure; deletions made before it stay done.
    for (auto& name : names) {
        auto deleted = co_await store.delete_secret(std::move(name));
        if (!deleted)
            co_return fail(std::move(deleted.error()).with_context("could not clear stored credentials"));
    }
    co_return Result<void> {};
}

core::Task<Result<void>> clear_mcp_credentials(
    const auth::SecretStore& store, std::string server_id, std::vector<McpServerConfig> configs)
{
    // Deletes directly on the given store, bypassing any binding, so keys go even when the
    // destination has changed.
    auto names = mcp_secret_keys(server_id, configs);
    co_return co_await clear_stored_credentials(store, std::move(names));
}

} // namespace zelvo::tools::connectors::mcp
