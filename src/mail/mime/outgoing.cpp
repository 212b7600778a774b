#include "mail/mime/outgoing.h"

#include "core/text.h"
#include "mail/mime/gmime_handle.h"

#include <algorithm>

namespace zelvo::mail::mime {

namespace {

using detail::adopt;
using detail::GCharPtr;
using detail::GObjectPtr;

bool has_line_break_or_nul(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Refuses a control character, which GMime's reader passes inside quotes and drops elsewhere, or lets cut the rest
// of the address; and a bidirectional control or invisible character, with which an address or a name reads as
// something it is not wherever it is shown (an approval prompt, the recipient's mail program).
Result<void> check_mailbox_characters(std::string_view text)
{
    if (core::has_control_character(text))
        return fail("it contains a control character");
    if (core::has_bidi_control_or_invisible(text))
        return fail("it contains a bidirectional control or invisible character");
    return {};
}

GObjectPtr<GMimeTextPart> text_part(const char* subtype, const std::string& text)
{
    auto part = adopt(g_mime_text_part_new_with_subtype(subtype));
    // The text goes in as it is, labelled UTF-8 (g_mime_text_part_set_text would convert it to the narrowest
    // charset that holds it, e.g. ISO-8859-1).
    auto stream = adopt(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    auto content = adopt(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    GMimePart* plain = GMIME_PART(part.get());
    g_mime_part_set_content(plain, content.get());
    g_mime_text_part_set_charset(part.get(), "utf-8");
    g_mime_part_set_content_encoding(
        plain, g_mime_part_get_best_content_encoding(plain, GMIME_ENCODING_CONSTRAINT_7BIT));
    return part;
}

void add_mailboxes(GMimeMessage* message, GMimeAddressType type, const std::vector<Mailbox>& mailboxes)
{
    for (const auto& mailbox : mailboxes)
        g_mime_message_add_mailbox(
            message, type, mailbox.name.empty() ? nullptr : mailbox.name.c_str(), mailbox.address.c_str());
}

// The address with its domain in IDNA (ASCII) form, from the same GMime call that writes the address headers, so
// that the envelope and the headers never name a domain differently. Error when the domain has no such form
// (GMime then keeps it as written).
Result<std::string> idna_address(const std::string& address)
{
    auto mailbox = adopt(internet_address_mailbox_new(nullptr, address.c_str()));
    std::string converted
        = detail::copy_text(internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(mailbox.get())));
    const auto at = converted.rfind('@');
    const bool ascii_domain = at != std::string::npos && core::is_ascii(std::string_view(converted).substr(at + 1));
    if (!ascii_domain)
        return fail("the domain is not a valid internationalized domain name");
    return converted;
}

// A new Message-ID in the sender's domain (GMime's generator: unique and unpredictable), `sender` in its IDNA form.
std::string message_id(const std::string& sender)
{
    const auto at = sender.rfind('@');
    const auto domain = at == std::string::npos ? std::string("localhost") : sender.substr(at + 1);
    GCharPtr id(g_mime_utils_generate_message_id(domain.c_str()));
    return id ? std::string(id.get()) : std::string();
}

} // namespace

Result<Mailbox> parse_mailbox(std::string_view text)
{
    if (has_line_break_or_nul(text))
        return fail("it contains a line break or NUL character");
    // In the whole text, display name included; and again in the name and address as read, where an encoded word
    // ("=?UTF-8?Q?=E2=80=AE?=") may have brought one in.
    TRY(check_mailbox_characters(text));
    detail::ensure_gmime();
    const std::string input(text);
    auto list = adopt(internet_address_list_parse(nullptr, input.c_str()));
    if (!list || internet_address_list_length(list.get()) == 0)
        return fail("no address found");
    if (internet_address_list_length(list.get()) > 1)
        return fail("more than one address");
    InternetAddress* address = internet_address_list_get_address(list.get(), 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(address))
        return fail("a group is not a single mailbox");
    const std::string addr = detail::copy_text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
    if (addr.empty())
        return fail("no address found");
    const auto at = addr.rfind('@');
    if (at == std::string::npos || at + 1 == addr.size())
        return fail("the address has no domain");
    if (at == 0)
        return fail("the address has no local part");
    TRY(idna_address(addr));
    Mailbox mailbox { detail::copy_text(internet_address_get_name(address)), addr };
    TRY(check_mailbox_characters(mailbox.name));
    TRY(check_mailbox_characters(mailbox.address));
    return mailbox;
}

Result<OutgoingMessage> build_outgoing_message(const OutgoingDraft& draft)
{
    if (has_line_break_or_nul(draft.subject))
        return fail("the subject cannot contain line breaks");
    if (draft.text_body.find('\0') != std::string::npos
        || (draft.html_body && draft.html_body->find('\0') != std::string::npos))
        return fail("a text cannot contain NUL characters");
    detail::ensure_gmime();
    OutgoingMessage outgoing;
    outgoing.envelope.sender = TRY(idna_address(draft.from.address));
    for (const auto* list : { &draft.to, &draft.cc, &draft.bcc })
        for (const auto& mailbox : *list)
            outgoing.envelope.recipients.push_back(TRY(idna_address(mailbox.address)));

    auto message = adopt(g_mime_message_new(FALSE));
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_FROM, { draft.from });
    g_mime_message_set_subject(message.get(), draft.subject.c_str(), "utf-8");
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_TO, draft.to);
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_CC, draft.cc);
    detail::DateTimePtr now(g_date_time_new_now_local());
    g_mime_message_set_date(message.get(), now.get());
    g_mime_message_set_message_id(message.get(), message_id(outgoing.envelope.sender).c_str());
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "MIME-Version", "1.0", nullptr);

    auto plain = text_part("plain", draft.text_body);
    if (draft.html_body) {
        auto alternative = adopt(g_mime_multipart_new_with_subtype("alternative"));
        auto html = text_part("html", *draft.html_body);
        g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
        g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(alternative.get()));
    } else {
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(plain.get()));
    }

    GCharPtr written(g_mime_object_to_string(GMIME_OBJECT(message.get()), nullptr));
    if (!written)
        return fail("the message could not be written");

    outgoing.data = written.get();
    return outgoing;
}

} // namespace zelvo::mail::mime
