/*
 * Reads, writes and checks the mail connector's settings record. Parsing and validation are
 * separate: korvan_mail_config_from_json accepts a zero port, and validate_korvan_mail_config, run
 * by load_korvan_mail_config and by the bridge transport, rejects it. The JSON form reuses the
 * settings page's five-key object and appends the recorded key digests. The store functions pass
 * the file work to ConnectorConfigStore with this connector's file name and texts.
 */
#include "tools/connectors/korvan_mail/korvan_mail_config.h"

#include "core/json_read.h"
#include "crash/crash.h"

#include <array>
#include <utility>

namespace zelvo::tools::connectors::korvan_mail {

using core::Json;

namespace {

// Ordered by BridgeSecurity's values (StartTls 0, Tls 1). bridge_security_text indexes this array
// with the enum value, so the two orders must stay in step.
constexpr std::array<std::string_view, 2> kSecurityTexts { "start_tls", "tls" };

Result<std::uint16_t> read_port(const Json& value)
{
    auto number = TRY(core::read_u32(value));
    // Without this check the cast would wrap: 70000 would become port 4464.
    if (number > 65535)
        return fail(Error(ErrorKind::Json, "expected a port from 0 to 65535, got " + std::to_string(number)));
    return static_cast<std::uint16_t>(number);
}

Result<BridgeSecurity> read_security(const Json& value)
{
    // Only the exact texts are accepted. Anything else, such as "TLS", gets the unknown-variant
    // error built from both accepted texts.
    auto text = TRY(core::read_string(value));
    if (text == kSecurityTexts[0])
        return BridgeSecurity::StartTls;
    if (text == kSecurityTexts[1])
        return BridgeSecurity::Tls;
    return fail(core::unknown_variant_error(text, kSecurityTexts));
}

constexpr paths::ConfigFileTexts kFileTexts {
    .read_failed = "Failed to read Korvan Mail config",
    .parse_failed = "Failed to parse Korvan Mail config",
    .create_failed = "Failed to create Korvan Mail config directory",
    .serialize_failed = "Failed to serialize Korvan Mail config",
    .write_failed = "Failed to write Korvan Mail config",
    .crash_load = "Mail configuration load failed",
    .crash_save = "Mail configuration save failed",
};

} // namespace

std::string_view bridge_security_text(BridgeSecurity security)
{
    return kSecurityTexts[static_cast<std::size_t>(security)];
}

Result<void> validate_korvan_mail_config(const KorvanMailConfig& config)
{
    // There is no trimming here, so a username of only spaces passes; the connect trims before it
    // validates.
    if (config.username.empty())
        return fail(Error::message("Bridge username is required"));
    // uint16_t already caps a port at 65535, so only zero needs rejecting.
    if (config.imap_port == 0 || config.smtp_port == 0)
        return fail(Error::message("IMAP and SMTP ports must be between 1 and 65535"));
    return {};
}

Json korvan_mail_config_to_json(const KorvanMailConfig& config)
{
    // Starting from the page's object keeps the five keys first and in order. The digests follow
    // only when they were recorded.
    Json value = korvan_bridge_config_to_json(bridge_config_of(config));
    if (config.imap_certificate_sha256)
        value["imap_certificate_sha256"] = *config.imap_certificate_sha256;
    if (config.smtp_certificate_sha256)
        value["smtp_certificate_sha256"] = *config.smtp_certificate_sha256;
    return value;
}

Result<KorvanMailConfig> korvan_mail_config_from_json(const Json& value)
{
    TRY(core::expect_object(value));
    KorvanMailConfig config;
    // Each read stops at the first missing or malformed member and returns that member's error.
    config.imap_port = TRY(core::read_required_member(value, "imap_port", read_port));
    config.smtp_port = TRY(core::read_required_member(value, "smtp_port", read_port));
    config.username = TRY(core::read_required_member(value, "username", core::read_string));
    config.imap_security = TRY(core::read_required_member(value, "imap_security", read_security));
    config.smtp_security = TRY(core::read_required_member(value, "smtp_security", read_security));
    // Both digests are optional: a record saved before any passed test has neither.
    config.imap_certificate_sha256
        = TRY(core::read_optional_member(value, "imap_certificate_sha256", core::read_string));
    config.smtp_certificate_sha256
        = TRY(core::read_optional_member(value, "smtp_certificate_sha256", core::read_string));
    return config;
}

KorvanBridgeConfig bridge_config_of(const KorvanMailConfig& config)
{
    return KorvanBridgeConfig { .imap_port = config.imap_port,
        .smtp_port = config.smtp_port,
        .username = config.username,
        .imap_security = std::string(bridge_security_text(config.imap_security)),
        .smtp_security = std::string(bridge_security_text(config.smtp_security)) };
}

const paths::ConfigFileTexts& korvan_mail_file_texts()
{
    return kFileTexts;
}

ConnectorConfigStore korvan_mail_config_store(shell::App app, account::AccountId account)
{
    return ConnectorConfigStore(std::move(app), std::move(account), std::string(kConfigFileName), kFileTexts);
}

Result<std::optional<KorvanMailConfig>> load_korvan_mail_config(const ConnectorConfigStore& store)
{
    auto loaded = TRY(store.load());
    // A missing file gives an empty optional, not an error.
    if (!loaded)
        return std::optional<KorvanMailConfig> {};
    auto config = korvan_mail_config_from_json(*loaded);
    // A record that does not parse is reported through the file texts' parse error.
    if (!config)
        return fail(paths::config_parse_error(kFileTexts, config.error()));
    // A record that parses but fails validation, such as one with port 0, sends the load crash
    // message and then returns the validation text.
    if (auto valid = validate_korvan_mail_config(*config); !valid) {
        crash::send_crash_message("zelvo.config", kFileTexts.crash_load);
        return fail(std::move(valid).error());
    }
    return std::optional<KorvanMailConfig>(std::move(*config));
}

Result<void> save_korvan_mail_config(const ConnectorConfigStore& store, const KorvanMailConfig& config)
{
    return store.save(korvan_mail_config_to_json(config));
}

Result<void> delete_korvan_mail_config(const ConnectorConfigStore& store)
{
    return store.remove();
}

Result<KorvanMailSetupInput> read_setup_input(const Json& value)
{
    TRY(core::expect_object(value));
    KorvanMailSetupInput input;
    input.imap_port = TRY(core::read_required_member(value, "imap_port", read_port));
    input.smtp_port = TRY(core::read_required_member(value, "smtp_port", read_port));
    input.username = TRY(core::read_required_member(value, "username", core::read_string));
    auto password = TRY(core::read_optional_member(value, "password", core::read_string));
    // A missing password becomes an empty secret, which the connect reads as "keep the stored
    // one".
    input.password = core::SecretBytes::copy_of(password ? *password : std::string());
    input.imap_security = TRY(core::read_required_member(value, "imap_security", read_security));
    input.smtp_security = TRY(core::read_required_member(value, "smtp_security", read_security));
    return input;
}

} // namespace zelvo::tools::connectors::korvan_mail
