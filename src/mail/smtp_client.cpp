/*
 * Sends mail and checks the connection over SMTP to a bridge. SmtpTransport keeps the connection
 * settings and a TLS context. Each check or send builds a Conversation that connects, secures the
 * stream, reads the greeting and sends EHLO, in an order set by the TLS mode, and then
 * authenticates. STARTTLS repeats EHLO once TLS is up. EHLO fills m_extensions, which offers and
 * offers_auth read to choose STARTTLS, SMTPUTF8 and the AUTH mechanism. transaction checks the
 * envelope, sends MAIL, RCPT and DATA, then sends the message through encode_smtp_data. Each
 * exchange runs under one timeout.
 */
#include "mail/smtp_client.h"

#include "core/crypto.h"
#include "core/text.h"
#include "mail/failure.h"

#include <algorithm>
#include <utility>

#include <sodium.h>

namespace zelvo::mail {

namespace {

namespace ssl = boost::asio::ssl;

// The code a reply to expect() may have for any positive (2xx) reply.
constexpr int kPositive = 2;

// code stays 0 until read_reply accepts the first line; lines holds one entry per reply line.
struct Reply {
    int code { 0 };
    std::vector<std::string> lines; // the text of each line, without the code and its separator

    bool positive() const { return code >= 200 && code < 300; }
};

// "250 text", the lines of a multi-line reply joined with spaces.
std::string reply_text(const Reply& reply)
{
    // Empty line texts are skipped. For example, "250-first" followed by "250 second" gives "250
    // first second".
    std::string text = std::to_string(reply.code);
    for (const auto& line : reply.lines)
        if (!line.empty())
            text += " " + line;
    return core::utf8_lossy(text);
}

bool is_reply_digit(char c)
{
    return c >= '0' && c <= '9';
}

// What an envelope address must be before it goes into a command: UTF-8 without a control character (which could
// end the command line or change what the server reads) or a bidirectional control or invisible character (with
// which the address reads as another wherever it is shown), and a domain already in its IDNA form.
Result<void> check_address(std::string_view address)
{
    // Runs before any command uses the address, so a CR or LF can never end a command line early.
    if (!core::is_valid_utf8(address))
        return fail("an address must be UTF-8 text");
    if (core::has_control_character(address))
        return fail("an address cannot contain control characters");
    if (core::has_bidi_control_or_invisible(address))
        return fail("an address cannot contain bidirectional controls or invisible characters");
    // The last '@' splits off the domain; an address with no '@' is not domain-checked here.
    const auto at = address.rfind('@');
    if (at != std::string_view::npos && !core::is_ascii(address.substr(at + 1)))
        return fail("the domain of <" + std::string(address) + "> is not in its IDNA (ASCII) form");
    return {};
}

// The first address whose local part is not ASCII (only SMTPUTF8 carries those), or none.
std::optional<std::string_view> first_utf8_address(const SmtpEnvelope& envelope)
{
    // The sender is checked before the recipients. Since check_address requires an ASCII domain, a
    // non-ASCII address here has a non-ASCII local part.
    if (!core::is_ascii(envelope.sender))
        return envelope.sender;
    for (const auto& recipient : envelope.recipients)
        if (!core::is_ascii(recipient))
            return recipient;
    return std::nullopt;
}

// Wipes a buffer that held a credential when it goes out of scope.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { sodium_memzero(text.data(), text.size()); }
};

// One connection's dialogue, from the greeting to QUIT.
class Conversation {
public:
    // m_options is kept by reference: the settings must outlive the Conversation, as they do
    // inside SmtpTransport.
    Conversation(const ConnectionSettings& options, std::shared_ptr<ssl::context> context)
        : m_options(options)
        , m_context(std::move(context))
    {
    }

    // Valid only after open() has connected m_stream.
    const std::string& key_sha256() const { return m_stream->key_sha256(); }

    // Connect, greeting, EHLO, TLS as configured, authentication.
    core::Task<Result<void>> open()
    {
        auto connected = co_await BridgeStream::connect(m_options.port);
        m_stream = CO_TRY(connected);
        // With implicit TLS the handshake comes before the greeting, so the greeting itself
        // arrives encrypted.
        if (m_options.security == TlsMode::Implicit) {
            auto secured = co_await secure();
            CO_TRY(secured);
        }
        auto greeting = co_await read_reply();
        auto greeted = CO_TRY(greeting);
        if (greeted.code != 220)
            co_return fail("the greeting was refused: " + reply_text(greeted));
        auto hello = co_await ehlo();
        CO_TRY(hello);
        if (m_options.security == TlsMode::StartTls) {
            if (!offers("STARTTLS"))
                co_return fail("the server does not offer STARTTLS");
            auto upgrade = co_await expect("STARTTLS", 220, "STARTTLS");
            CO_TRY(upgrade);
            // Bytes already buffered after the 220 were sent before TLS began, and would otherwise
            // be read as if they came over the secured stream.
            if (m_stream->has_unread_input())
                co_return fail("the server sent data after accepting STARTTLS");
            auto secured = co_await secure();
            CO_TRY(secured);
            // The extension list can differ once TLS is up; ehlo clears m_extensions and fills it
            // again from this reply.
            auto again = co_await ehlo();
            CO_TRY(again);
        }
        auto authenticated = co_await authenticate();
        co_return authenticated;
    }

    core::Task<Result<Reply>> command(std::string line)
    {
        std::string bytes = std::move(line);
        bytes += "\r\n";
        // The line can be an AUTH command carrying the password, so the copy sent on the wire is
        // wiped as well.
        WipeOnExit wipe { bytes }; // it may carry a credential
        auto written = co_await m_stream->write(bytes);
        CO_TRY(written);
        auto reply = co_await read_reply();
        co_return reply;
    }

    // A command whose reply must have `code` (kPositive: any 2xx), else "{what} was refused: {reply}".
    core::Task<Result<Reply>> expect(std::string line, int code, std::string what)
    {
        auto answered = co_await command(std::move(line));
        auto reply = CO_TRY(answered);
        // kPositive (2) accepts any 2xx, for example 250 or 251; any other code must match
        // exactly, as 354 for DATA or 235 for AUTH.
        if (code == kPositive ? !reply.positive() : reply.code != code)
            co_return fail(what + " was refused: " + reply_text(reply));
        co_return reply;
    }

    core::Task<Result<void>> transaction(const SmtpEnvelope& envelope, const std::string& message)
    {
        // The whole envelope is checked before any command is sent, so a bad address never starts
        // a transaction.
        CO_TRY(check_address(envelope.sender));
        if (envelope.recipients.empty())
            co_return fail("the message has no recipient");
        for (const auto& recipient : envelope.recipients)
            CO_TRY(check_address(recipient));
        std::string mail_from = "MAIL FROM:<" + envelope.sender + ">";
        // The SMTPUTF8 parameter is added only when some address needs it, and the send fails if
        // the server does not advertise it.
        if (auto utf8 = first_utf8_address(envelope)) {
            if (!offers("SMTPUTF8"))
                co_return fail("the address <" + std::string(*utf8)
                    + "> has a local part outside ASCII, which needs SMTPUTF8, and the server does not offer it");
            mail_from += " SMTPUTF8";
        }
        auto from = co_await expect(mail_from, kPositive, "the sender");
        CO_TRY(from);
        for (const auto& recipient : envelope.recipients) {
            // The first refused recipient ends the transaction, and no later recipient is tried.
            auto to = co_await expect("RCPT TO:<" + recipient + ">", kPositive, "the recipient <" + recipient + ">");
            CO_TRY(to);
        }
        auto go_ahead = co_await expect("DATA", 354, "DATA");
        CO_TRY(go_ahead);
        // encode_smtp_data converts the line endings, applies dot-stuffing and appends the ".\r\n"
        // terminator that ends DATA.
        auto written = co_await m_stream->write(encode_smtp_data(message));
        CO_TRY(written);
        auto final_reply = co_await read_reply();
        auto accepted = CO_TRY(final_reply);
        if (!accepted.positive())
            co_return fail(reply_text(accepted));
        co_return Result<void> {};
    }

private:
    core::Task<Result<void>> secure()
    {
        auto shaken = co_await m_stream->handshake(m_context);
        if (!shaken)
            co_return fail("TLS handshake failed: " + shaken.error().text());
        // When a certificate key hash is pinned in the settings, any other key fails the
        // connection even after a successful handshake.
        if (m_options.expected_key_sha256 && *m_options.expected_key_sha256 != m_stream->key_sha256())
            co_return fail(std::string(kDifferentCertificate));
        co_return Result<void> {};
    }

    core::Task<Result<void>> ehlo()
    {
        // Greets with the bridge address as a bracketed address literal rather than a host name.
        auto answered = co_await expect("EHLO [" + std::string(kBridgeAddress) + "]", kPositive, "EHLO");
        auto reply = CO_TRY(answered);
        m_extensions.clear();
        // The first line greets; each further line names one extension with its parameters.
        for (std::size_t i = 1; i < reply.lines.size(); ++i)
            m_extensions.push_back(upper(reply.lines[i]));
        co_return Result<void> {};
    }

    static std::string upper(std::string_view text)
    {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return out;
    }

    // Splits on spaces and '='. For example, "AUTH=PLAIN LOGIN" gives AUTH, PLAIN, LOGIN, and
    // empty pieces are dropped.
    static std::vector<std::string> words(std::string_view text)
    {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find_first_of(" =", at);
            if (end == std::string_view::npos)
                end = text.size();
            if (end > at)
                out.emplace_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }

    // Matches only the first word of an extension line, so "SMTPUTF8" does not match "8BITMIME".
    bool offers(std::string_view keyword) const
    {
        return std::any_of(m_extensions.begin(), m_extensions.end(), [&](const std::string& line) {
            auto w = words(line);
            return !w.empty() && w.front() == keyword;
        });
    }

    bool offers_auth(std::string_view mechanism) const
    {
        for (const auto& line : m_extensions) {
            auto w = words(line);
            if (w.empty() || w.front() != "AUTH")
                continue;
            // Any AUTH line counts, and the mechanism may appear at any later word.
            if (std::find(w.begin() + 1, w.end(), mechanism) != w.end())
                return true;
        }
        return false;
    }

    core::Task<Result<void>> authenticate()
    {
        const auto& user = m_options.username;
        const auto password = m_options.password.view();
        // PLAIN is preferred over LOGIN when both are offered. The token is NUL, user, NUL,
        // password, base64-encoded in one command, and both the token and the line are wiped.
        if (offers_auth("PLAIN")) {
            std::string token;
            token.reserve(user.size() + password.size() + 2);
            token.push_back('\0');
            token += user;
            token.push_back('\0');
            token += password;
            WipeOnExit wipe_token { token };
            std::string line = "AUTH PLAIN " + core::base64_encode(token);
            WipeOnExit wipe_line { line };
            auto accepted = co_await expect(line, 235, "authentication");
            CO_TRY(accepted);
            co_return Result<void> {};
        }
        if (offers_auth("LOGIN")) {
            // LOGIN needs two 334 prompts, answered with the base64 username and then the base64
            // password; only the password line is kept in a wiped buffer here.
            auto asked_name = co_await expect("AUTH LOGIN", 334, "authentication");
            CO_TRY(asked_name);
            auto asked_password = co_await expect(core::base64_encode(user), 334, "authentication");
            CO_TRY(asked_password);
            std::string line = core::base64_encode(password);
            WipeOnExit wipe_line { line };
            auto accepted = co_await expect(line, 235, "authentication");
            CO_TRY(accepted);
            co_return Result<void> {};
        }
        co_return fail("the server offers neither PLAIN nor LOGIN authentication");
    }

    core::Task<Result<Reply>> read_reply()
    {
        // One budget covers every line of this reply, so a long multi-line reply is bounded as a
        // whole.
        ReadBudget budget;
        Reply reply;
        for (;;) {
            auto read = co_await m_stream->read_line(budget);
            auto line = CO_TRY(read);
            if (!line)
                co_return fail("the server closed the connection");
            const auto& text = *line;
            // A line needs three digits followed by a space, a hyphen or nothing. For example,
            // "250-SIZE 100" continues the reply, while "250 OK" or a bare "250" ends it.
            if (text.size() < 3 || !is_reply_digit(text[0]) || !is_reply_digit(text[1]) || !is_reply_digit(text[2])
                || (text.size() > 3 && text[3] != ' ' && text[3] != '-'))
                co_return fail("could not parse the server's reply");
            const int code = std::stoi(text.substr(0, 3));
            // Every line of a multi-line reply must carry the same code as the first.
            if (reply.code != 0 && code != reply.code)
                co_return fail("could not parse the server's reply");
            reply.code = code;
            // Only the text after the separator is kept; a bare "250" adds an empty entry.
            reply.lines.push_back(text.size() > 4 ? text.substr(4) : std::string());
            if (text.size() == 3 || text[3] == ' ')
                co_return reply;
        }
    }

    const ConnectionSettings& m_options;
    std::shared_ptr<ssl::context> m_context;
    std::unique_ptr<BridgeStream> m_stream;
    std::vector<std::string> m_extensions;
};

} // namespace

// Kept behind a pointer so that moving an SmtpTransport does not move the options that a
// Conversation refers to.
struct SmtpTransport::Settings {
    ConnectionSettings options;
    std::shared_ptr<ssl::context> context;
};

// CRLF, a lone LF and a lone CR each become one CRLF. A '.' at the start of a line is doubled, a
// final line without an ending gets CRLF, and ".\r\n" ends the data. For example, "a\n.b" becomes
// "a\r\n..b\r\n.\r\n", and an empty message becomes ".\r\n" only.
std::string encode_smtp_data(std::string_view message)
{
    std::string out;
    out.reserve(message.size() + message.size() / 32 + 8);
    bool line_start = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
                ++i;
            out += "\r\n";
            line_start = true;
            continue;
        }
        if (line_start && c == '.')
            out.push_back('.');
        out.push_back(c);
        line_start = false;
    }
    if (!line_start)
        out += "\r\n";
    out += ".\r\n";
    return out;
}

SmtpTransport::SmtpTransport(std::unique_ptr<Settings> settings)
    : m_settings(std::move(settings))
{
}

SmtpTransport::SmtpTransport(SmtpTransport&&) noexcept = default;
SmtpTransport& SmtpTransport::operator=(SmtpTransport&&) noexcept = default;
SmtpTransport::~SmtpTransport() = default;

// A failure to build the TLS context is reported at once, before any connection is made.
Result<SmtpTransport> SmtpTransport::create(ConnectionSettings settings)
{
    auto context = make_bridge_tls_context();
    if (!context)
        return fail(describe_connection_failure("SMTP TLS", context.error().text()));
    return SmtpTransport(std::make_unique<Settings>(Settings { std::move(settings), std::move(*context) }));
}

core::Task<Result<SmtpCheck>> SmtpTransport::check()
{
    // Connecting, NOOP and QUIT all run under one timeout. A refused NOOP is reported in the
    // result as false rather than as an error.
    auto test = [](const Settings& settings) -> core::Task<Result<SmtpCheck>> {
        Conversation conversation(settings.options, settings.context);
        auto opened = co_await conversation.open();
        CO_TRY(opened);
        auto answered = co_await conversation.command("NOOP");
        auto noop = CO_TRY(answered);
        auto quit = co_await conversation.command("QUIT");
        (void)quit; // its outcome changes nothing
        co_return SmtpCheck { noop.positive(), conversation.key_sha256() };
    };
    auto outcome = co_await core::with_timeout(test(*m_settings), m_settings->options.timing.step);
    co_return outcome;
}

core::Task<Result<void>> SmtpTransport::send(SmtpEnvelope envelope, std::string message)
{
    // Created outside the exchange so that QUIT can reuse the same connection once the transaction
    // has succeeded.
    Conversation conversation(m_settings->options, m_settings->context);
    auto exchange = [](Conversation& conversation, const SmtpEnvelope& envelope,
                        const std::string& message) -> core::Task<Result<void>> {
        auto opened = co_await conversation.open();
        CO_TRY(opened);
        auto sent = co_await conversation.transaction(envelope, message);
        co_return sent;
    };
    // The step timeout bounds connecting, authenticating and the whole transaction together, not
    // each command.
    auto outcome
        = co_await core::with_timeout(exchange(conversation, envelope, message), m_settings->options.timing.step);
    CO_TRY(outcome);
    // The message is accepted: a slow or failing QUIT must not turn that into a failure.
    auto quit = [](Conversation& conversation) -> core::Task<Result<void>> {
        auto answered = co_await conversation.command("QUIT");
        CO_TRY(answered);
        co_return Result<void> {};
    };
    // QUIT gets its own timeout, and its outcome is ignored because the message has already been
    // accepted.
    auto quitted = co_await core::with_timeout(quit(conversation), m_settings->options.timing.step);
    (void)quitted;
    co_return Result<void> {};
}

} // namespace zelvo::mail
