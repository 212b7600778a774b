#pragma once
// The mail connector's settings: the record kept in the account's "korvan_mail.json", its reader and writer, and
// the credentials object the settings page sends to connect. No secret stands in any of them: the bridge
// password lives in secure storage only ("korvan_mail:password").
//
// The file holds the five settings and, once a connect with credentials has passed the bridge test, the SHA-256
// of each service's public key ("imap_certificate_sha256", "smtp_certificate_sha256", after the five). Every
// later connection requires the same key before it sends the password: a program that holds the port while the
// bridge is down must not learn it. Readers of the five ignore the two.
//
// Pure functions over values, safe from any thread.

#include "core/json.h"
#include "core/result.h"
#include "core/secret_bytes.h"
#include "paths/config_file.h"
#include "tools/connectors/korvan_mail/korvan_bridge_config.h"
#include "tools/registry/connector_config_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::tools::connectors::korvan_mail {

inline constexpr std::string_view kConnectorId = "korvan_mail";
inline constexpr std::string_view kConfigFileName = "korvan_mail.json";
inline constexpr std::string_view kPasswordSecret = "korvan_mail:password";
inline constexpr std::string_view kLogTarget = "zelvo_lib::tools::connectors::korvan_mail";

// How one bridge port is secured: the protocol's STARTTLS upgrade, or TLS from the first byte. There is no
// unencrypted mode.
enum class BridgeSecurity : std::uint8_t { StartTls = 0, Tls = 1 };

std::string_view bridge_security_text(BridgeSecurity security); // "start_tls" / "tls"

struct KorvanMailConfig {
    std::string username;
    std::uint16_t imap_port { 0 };
    std::uint16_t smtp_port { 0 };
    BridgeSecurity imap_security { BridgeSecurity::Tls };
    BridgeSecurity smtp_security { BridgeSecurity::Tls };
    // The bridge's public keys as the set-up recorded them (lower-case hex); none until then, which no key
    // matches.
    std::optional<std::string> imap_certificate_sha256;
    std::optional<std::string> smtp_certificate_sha256;

    bool operator==(const KorvanMailConfig&) const = default;
};

// "Bridge username is required" (empty, no trimming here), then "IMAP and SMTP ports must be between 1 and 65535".
Result<void> validate_korvan_mail_config(const KorvanMailConfig& config);

// The file's object: "imap_port", "smtp_port", "username", "imap_security", "smtp_security", then the recorded
// keys that are present.
core::Json korvan_mail_config_to_json(const KorvanMailConfig& config);
// The five settings are required, other keys ignored; a port is an integer from 0 to 65535. The reader's own
// message (kind Json) on failure; no validation here.
Result<KorvanMailConfig> korvan_mail_config_from_json(const core::Json& value);

// The five settings as the settings page sees them (the descriptor's "korvan_bridge" form).
KorvanBridgeConfig bridge_config_of(const KorvanMailConfig& config);

// The texts of the settings file (crash-report messages "Mail configuration load failed" / "... save failed").
const paths::ConfigFileTexts& korvan_mail_file_texts();
// The account's store of "korvan_mail.json".
ConnectorConfigStore korvan_mail_config_store(shell::App app, account::AccountId account);

// Blocking: run on the blocking pool. None when the file is missing. A file that does not read as the record,
// or fails validation, sends the crash-report message "Mail configuration load failed" and gives the reader's or
// the validation's text.
Result<std::optional<KorvanMailConfig>> load_korvan_mail_config(const ConnectorConfigStore& store);
// Blocking. Writes the whole file at once (temporary file, then rename).
Result<void> save_korvan_mail_config(const ConnectorConfigStore& store, const KorvanMailConfig& config);
// Blocking. A missing file counts as deleted.
Result<void> delete_korvan_mail_config(const ConnectorConfigStore& store);

// The credentials object of a connect from the settings page.
struct KorvanMailSetupInput {
    std::uint16_t imap_port { 0 };
    std::uint16_t smtp_port { 0 };
    std::string username; // as sent; the connect trims it
    core::SecretBytes password; // empty: keep the stored one
    BridgeSecurity imap_security { BridgeSecurity::Tls };
    BridgeSecurity smtp_security { BridgeSecurity::Tls };
};

// The reader's message (kind Json) when `value` is not that object; other keys are ignored.
Result<KorvanMailSetupInput> read_setup_input(const core::Json& value);

} // namespace zelvo::tools::connectors::korvan_mail
