#pragma once
// The mail connector's way to the bridge: its settings turned into the mail clients' connection settings, and the
// connection test that a connect runs before anything is stored.
//
// Keys: `pins` none accepts any key the bridge presents (a connect with credentials, which records them);
// otherwise each service must present the recorded key, and a missing record matches no key. Either way the
// certificate must name IP 127.0.0.1.
//
// Runs as tasks on the run time; each call opens its own connections and owns them.

#include "core/result.h"
#include "core/runtime.h"
#include "core/secret_bytes.h"
#include "mail/imap_session.h"
#include "mail/smtp_client.h"
#include "mail/timing.h"
#include "tools/connectors/korvan_mail/korvan_mail_config.h"

#include <memory>
#include <optional>
#include <string>

namespace zelvo::tools::connectors::korvan_mail {

enum class Pins : std::uint8_t { AcceptAny, Recorded };

// The keys the bridge presented in a passed connection test.
struct BridgeKeys {
    std::string imap_sha256;
    std::string smtp_sha256;
};

// Validation, then an authenticated IMAP session (mail::ImapSession::connect, whose texts it returns).
core::Task<Result<std::unique_ptr<mail::ImapSession>>> connect_imap(
    const KorvanMailConfig& config, const core::SecretBytes& password, Pins pins, mail::Timing timing = {});

// Validation, then the SMTP client for one send or test (no network traffic).
Result<mail::SmtpTransport> build_smtp_transport(
    const KorvanMailConfig& config, const core::SecretBytes& password, Pins pins, mail::Timing timing = {});

// IMAP first (connect, NOOP, LOGOUT whose outcome is ignored), then SMTP (connect, EHLO, authentication, NOOP,
// QUIT); the first failing step ends the test with its text: those of connect_imap and build_smtp_transport,
// "IMAP validation timed out", "IMAP connection failed: {}", "SMTP validation timed out",
// "SMTP connection failed: {}" (or the refused text), "SMTP connection did not respond successfully".
core::Task<Result<BridgeKeys>> test_bridge_connection(
    KorvanMailConfig config, core::SecretBytes password, Pins pins, mail::Timing timing = {});

} // namespace zelvo::tools::connectors::korvan_mail
