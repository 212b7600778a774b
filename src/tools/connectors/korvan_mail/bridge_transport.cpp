/*
 * Turns the stored mail settings and a password into connection settings for the IMAP session and
 * the SMTP client, and runs the connect-time test against both. connection_settings picks the port
 * and TLS mode for each protocol and, only for Pins::Recorded, the key the server must present.
 * connect_imap and build_smtp_transport validate the configuration before building anything.
 * test_bridge_connection connects to IMAP, then SMTP, and returns the key each one presented.
 */
#include "tools/connectors/korvan_mail/bridge_transport.h"

#include "mail/failure.h"

#include <utility>

namespace zelvo::tools::connectors::korvan_mail {

namespace {

mail::TlsMode tls_mode(BridgeSecurity security)
{
    // Tls means TLS from the first byte (implicit); StartTls upgrades a plain connection.
    return security == BridgeSecurity::Tls ? mail::TlsMode::Implicit : mail::TlsMode::StartTls;
}

mail::ConnectionSettings connection_settings(
    const KorvanMailConfig& config, const core::SecretBytes& password, bool imap, Pins pins, mail::Timing timing)
{
    mail::ConnectionSettings settings;
    settings.port = imap ? config.imap_port : config.smtp_port;
    settings.security = tls_mode(imap ? config.imap_security : config.smtp_security);
    settings.username = config.username;
    // The settings get their own copy of the password, leaving the caller's SecretBytes with the
    // caller.
    settings.password = core::SecretBytes::copy_of(password.view());
    // With AcceptAny, no expected key is set here.
    if (pins == Pins::Recorded) {
        const auto& recorded = imap ? config.imap_certificate_sha256 : config.smtp_certificate_sha256;
        // No record matches no key: the empty text never equals a key's digest.
        settings.expected_key_sha256 = recorded.value_or(std::string());
    }
    settings.timing = timing;
    return settings;
}

} // namespace

core::Task<Result<std::unique_ptr<mail::ImapSession>>> connect_imap(
    const KorvanMailConfig& config, const core::SecretBytes& password, Pins pins, mail::Timing timing)
{
    // Validation fails before any network traffic, for example on an empty username or a zero
    // port.
    CO_TRY(validate_korvan_mail_config(config));
    auto settings = connection_settings(config, password, true, pins, timing);
    co_return co_await mail::ImapSession::connect(std::move(settings));
}

Result<mail::SmtpTransport> build_smtp_transport(
    const KorvanMailConfig& config, const core::SecretBytes& password, Pins pins, mail::Timing timing)
{
    TRY(validate_korvan_mail_config(config));
    return mail::SmtpTransport::create(connection_settings(config, password, false, pins, timing));
}

core::Task<Result<BridgeKeys>> test_bridge_connection(
    KorvanMailConfig config, core::SecretBytes password, Pins pins, mail::Timing timing)
{
    BridgeKeys keys;
    {
        // The IMAP session lives only inside this block, so it is destroyed before SMTP is tried.
        auto connected = co_await connect_imap(config, password, pins, timing);
        const auto imap = CO_TRY(connected);
        auto& session = *imap;
        // The key is taken right after connecting, before NOOP, from the session that
        // authenticated.
        keys.imap_sha256 = session.key_sha256();
        auto noop = co_await session.noop();
        if (!noop) {
            // A timeout gets its own text; any other failure is worded by
            // describe_connection_failure.
            if (noop.error().kind() == ErrorKind::Timeout)
                co_return fail(Error::message("IMAP validation timed out"));
            co_return fail(Error::message(mail::describe_connection_failure("IMAP", noop.error().text())));
        }
        // Its outcome changes nothing; the session closes when it goes out of scope either way.
        auto logged_out = co_await session.logout();
        (void)logged_out;
    }

    auto transport = CO_TRY(build_smtp_transport(config, password, pins, timing));
    auto checked = co_await transport.check();
    if (!checked) {
        if (checked.error().kind() == ErrorKind::Timeout)
            co_return fail(Error::message("SMTP validation timed out"));
        co_return fail(Error::message(mail::describe_connection_failure("SMTP", checked.error().text())));
    }
    // A check that returned but whose NOOP was not answered positively still fails the test.
    if (!checked->noop_positive)
        co_return fail(Error::message("SMTP connection did not respond successfully"));
    keys.smtp_sha256 = checked->key_sha256;
    co_return keys;
}

} // namespace zelvo::tools::connectors::korvan_mail
