#pragma once
// Outgoing mail: one mailbox parsed from what the user or the model wrote, and a whole message built for SMTP.
// Pure functions (no I/O), safe from any thread.

#include "core/result.h"
#include "mail/smtp_client.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::mail::mime {

struct Mailbox {
    std::string name; // the display name, empty when none was given
    std::string address; // local part "@" domain

    bool operator==(const Mailbox&) const = default;
};

// One mailbox: an address ("ann@example.com") or a display name with the address in angle brackets
// ("Ann Example <ann@example.com>"). The error describes the fault: "it contains a line break or NUL character",
// "it contains a control character" (U+0001–U+001F, U+007F, U+0080–U+009F, anywhere: in the display name too,
// where GMime's reader would drop it or cut the address short), "it contains a bidirectional control or invisible
// character" (core::is_bidi_control_or_invisible, anywhere, so that no address or name reads backwards; both also
// in a name that an encoded word decodes to), "no address found", "more than one address", "a
// group is not a single mailbox", "the address has no local part", "the address has no domain", "the domain is not
// a valid internationalized domain name" (it has no IDNA form). The address keeps its domain as written, except
// that an IDNA (ASCII) form is shown decoded.
Result<Mailbox> parse_mailbox(std::string_view text);

struct OutgoingDraft {
    Mailbox from;
    std::string subject;
    std::vector<Mailbox> to;
    std::vector<Mailbox> cc;
    std::vector<Mailbox> bcc;
    std::string text_body;
    std::optional<std::string> html_body; // none: a single text/plain part
};

struct OutgoingMessage {
    // Sender: the From address; recipients: every To, Cc and Bcc address, in that order. Each with its domain in
    // the IDNA (ASCII) form that the address headers carry too; the local part as written.
    SmtpEnvelope envelope;
    // The message as sent: From, Subject, To, Cc (no Bcc), Date (now, local time), Message-ID, MIME-Version and
    // the body: text/plain; charset=utf-8, or a multipart/alternative of it and text/html; charset=utf-8. Each
    // part's transfer encoding is the lightest its text allows (7bit, else quoted-printable or base64); headers
    // holding non-ASCII text are encoded (RFC 2047). Lines end with LF (SMTP sends them as CRLF).
    std::string data;
};

// Assembles the message. Error: "the subject cannot contain line breaks" for a CR, LF or NUL in the subject,
// "a text cannot contain NUL characters" for a NUL in a body, "the domain is not a valid internationalized domain
// name" for an address whose domain has no IDNA form, or "the message could not be written".
Result<OutgoingMessage> build_outgoing_message(const OutgoingDraft& draft);

} // namespace zelvo::mail::mime
