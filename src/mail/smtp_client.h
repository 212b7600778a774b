#pragma once
// Our SMTP client for the mail bridge: TLS from the first byte or a required STARTTLS, EHLO with the address
// literal [127.0.0.1], AUTH PLAIN (else LOGIN, whichever the bridge offers first in that order), then either the
// connection test (NOOP, QUIT) or one mail transaction (MAIL, with SMTPUTF8 when an address needs it; RCPT for
// each recipient; DATA).
//
// No connection is opened when the transport is made; each check or send connects anew, and the whole exchange
// runs under one deadline (Timing::step).
//
// Errors: kind Timeout when the deadline passed; else kind Message with the client's description, which the
// caller puts into its own sentence (describe_connection_failure with the label "SMTP"): the socket's text
// ("Connection refused"), "TLS handshake failed: {}", kDifferentCertificate, "the server does not offer
// STARTTLS", "the server sent data after accepting STARTTLS", "the server offers neither PLAIN nor LOGIN
// authentication", "{what} was refused: {reply}" for a command the server did not accept, the bare reply
// ("554 5.7.1 rejected") for a message the server did not accept, "the server closed the connection",
// "could not parse the server's reply", "response too large"; and before anything is sent for a transaction,
// "an address must be UTF-8 text", "an address cannot contain control characters", "an address cannot contain
// bidirectional controls or invisible characters", "the domain of <{address}> is not in its IDNA (ASCII) form",
// "the message has no recipient", or "the address <{address}> has a local part outside ASCII, which needs
// SMTPUTF8, and the server does not offer it".
//
// Threads: a transport belongs to the task that awaits it.

#include "core/result.h"
#include "core/runtime.h"
#include "mail/connection_settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::mail {

// The addresses of one transaction: MAIL FROM and one RCPT TO each. Each domain in its IDNA (ASCII) form; a local
// part outside ASCII (UTF-8) makes the transaction use SMTPUTF8, which the server must then offer.
struct SmtpEnvelope {
    std::string sender;
    std::vector<std::string> recipients;
};

// What the connection test saw.
struct SmtpCheck {
    bool noop_positive { false }; // the NOOP reply's code began with 2
    std::string key_sha256; // the bridge's public key (BridgeStream::key_sha256)
};

// The message as DATA sends it: every line end (CRLF, a bare CR, a bare LF) becomes CRLF, a line that starts with
// "." gets a second one, and the terminating ".\r\n" follows (after a CRLF of its own when the text does not end
// with a line end). Nothing else changes.
std::string encode_smtp_data(std::string_view message);

class SmtpTransport {
public:
    // Prepares the client, with its TLS configuration, without touching the network. Error: "SMTP TLS
    // connection failed: {}" with the TLS library's text.
    static Result<SmtpTransport> create(ConnectionSettings settings);

    SmtpTransport(SmtpTransport&&) noexcept;
    SmtpTransport& operator=(SmtpTransport&&) noexcept;
    ~SmtpTransport();

    // The connection test: connect, greeting, EHLO, TLS as configured, authentication, NOOP, QUIT.
    core::Task<Result<SmtpCheck>> check();

    // Sends one message. Success only when the server's final reply to the data has a code beginning with 2;
    // any other final reply is an error carrying that reply. QUIT follows under a deadline of its own and its
    // outcome changes nothing.
    core::Task<Result<void>> send(SmtpEnvelope envelope, std::string message);

private:
    struct Settings;
    explicit SmtpTransport(std::unique_ptr<Settings> settings);
    std::unique_ptr<Settings> m_settings;
};

} // namespace zelvo::mail
