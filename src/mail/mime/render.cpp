/*
 * Turns fetched IMAP data into the JSON records the mail tools return: a listing summary built
 * from the header alone, and a read record built from the first kReadInputBytes of the whole
 * message. Both paths parse with GMime through parse_message and fill their shared keys in
 * common_fields. The read path then walks the MIME tree with parse_structure, which sorts leaf
 * parts into a text list, an HTML list and attachments. It takes the first part of each list,
 * converts HTML to text or text to HTML when a list holds the other type, and cuts each body to
 * its character limit. Keys are sorted before either record is returned.
 */
#include "mail/mime/render.h"

#include "core/text.h"
#include "mail/mime/dates.h"
#include "mail/mime/gmime_handle.h"
#include "mail/mime/html_text.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

namespace zelvo::mail::mime {

namespace {

using detail::adopt;
using detail::GCharPtr;
using detail::GObjectPtr;

// Deeper multiparts than this are not looked into: their parts count as attachments.
constexpr int kMaxNesting = 64;

// Returns an empty handle when GMime cannot build a message from the bytes; both callers turn that
// into std::nullopt. ensure_gmime runs first so the library is initialised before any stream is
// made.
GObjectPtr<GMimeMessage> parse_message(std::string_view bytes)
{
    detail::ensure_gmime();
    auto stream = adopt(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    auto parser = adopt(g_mime_parser_new_with_stream(stream.get()));
    return adopt(g_mime_parser_construct_message(parser.get(), nullptr));
}

// Keeps an empty string as "" (an empty Subject header stays ""), while only a missing value
// becomes null.
core::Json text_or_null(const char* text)
{
    if (!text)
        return nullptr;
    return core::utf8_lossy(text);
}

// Unlike text_or_null, an empty string also becomes null, so a mailbox with no display name shows
// "name": null rather than "".
core::Json nonempty_or_null(const char* text)
{
    if (!text || !*text)
        return nullptr;
    return core::utf8_lossy(text);
}

// Recurses into group members; depth bounds that recursion, and a list reached below kMaxNesting
// is skipped without an error.
void append_addresses(core::Json& out, InternetAddressList* list, int depth = 0)
{
    if (!list || depth > kMaxNesting)
        return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            // A group lists its members in its place; its own name is dropped.
            append_addresses(out, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), depth + 1);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            core::Json entry = core::Json::object();
            entry["address"] = nonempty_or_null(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
            entry["name"] = nonempty_or_null(internet_address_get_name(address));
            out.push_back(std::move(entry));
        }
    }
}

core::Json address_list_value(InternetAddressList* list)
{
    core::Json out = core::Json::array();
    append_addresses(out, list);
    return out;
}

// The Date header with its own offset: "2024-03-05T14:07:09+01:00", or "…Z" for a zero offset.
core::Json date_value(GMimeMessage* message)
{
    GDateTime* date = g_mime_message_get_date(message);
    if (!date)
        return nullptr;
    // GDateTime gives its offset in microseconds; dividing by G_TIME_SPAN_MINUTE gives minutes.
    // For example -330 gives magnitude 330, 330 / 60 = 5 and 330 % 60 = 30, so the suffix is
    // "-05:30".
    const auto offset_minutes = static_cast<std::int64_t>(g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE);
    std::string offset = "Z";
    if (offset_minutes != 0) {
        const auto magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
        offset = fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    }
    // The fields come from the GDateTime in the header's own zone, so the time is shown as the
    // sender wrote it and is not converted to UTC.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", g_date_time_get_year(date), g_date_time_get_month(date),
        g_date_time_get_day_of_month(date), g_date_time_get_hour(date), g_date_time_get_minute(date),
        g_date_time_get_second(date), offset);
}

// An absent value becomes JSON null rather than 0, so a missing UID or size cannot be mistaken for
// a real zero.
core::Json optional_number(const std::optional<std::uint32_t>& value)
{
    if (!value)
        return nullptr;
    return *value;
}

// The keys both records share.
void common_fields(core::Json& record, const FetchResponse& response, GMimeMessage* message)
{
    record["uid"] = optional_number(response.uid);
    record["size"] = optional_number(response.size);
    record["from"] = address_list_value(g_mime_message_get_from(message));
    record["to"] = address_list_value(g_mime_message_get_to(message));
    record["subject"] = text_or_null(g_mime_message_get_subject(message));
    record["date"] = date_value(message);
    // INTERNALDATE is the server's receipt time, formatted by rfc3339_received_at; null when the
    // FETCH response did not carry it.
    record["received_at"]
        = response.internal_date ? core::Json(rfc3339_received_at(*response.internal_date)) : core::Json(nullptr);
    record["message_id"] = text_or_null(g_mime_message_get_message_id(message));
}

// Lowercases ASCII letters only, and turns a null pointer into "". This lets disposition and
// content-type comparisons ignore case.
std::string lower_text(const char* text)
{
    std::string out = text ? text : "";
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct PartType {
    std::string type; // "text/plain"
    std::string subtype; // "plain"
};

// A part without a Content-Type is treated as text/plain. Both halves are lowercased, so
// "Text/HTML" compares equal to "text/html".
PartType part_type(GMimeObject* object)
{
    GMimeContentType* content_type = g_mime_object_get_content_type(object);
    if (!content_type)
        return { "text/plain", "plain" };
    auto subtype = lower_text(g_mime_content_type_get_media_subtype(content_type));
    return { lower_text(g_mime_content_type_get_media_type(content_type)) + "/" + subtype, subtype };
}

bool is_inline_media(const std::string& type)
{
    return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

using PartList = std::vector<GMimeObject*>;

// RFC 8621's parseStructure: sorts the leaf parts into the text body, the HTML body and the attachments. A null
// list is one that an enclosing alternative has ruled out for this branch.
void parse_structure(const PartList& parts, const std::string& multipart_type, bool in_alternative, PartList* html,
    PartList* text, PartList& attachments, int depth)
{
    // Records each list's size on entry, so the alternative fix-up after the loop can tell which
    // lists grew during this call; -1 marks a list that an enclosing alternative has already ruled
    // out.
    const auto text_length = text ? static_cast<long>(text->size()) : -1;
    const auto html_length = html ? static_cast<long>(html->size()) : -1;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        GMimeObject* part = parts[i];
        const auto type = part_type(part);
        const bool is_multipart = GMIME_IS_MULTIPART(part);
        const bool has_name = GMIME_IS_PART(part) && g_mime_part_get_filename(GMIME_PART(part)) != nullptr;
        // A leaf counts as body content only if it is not marked as an attachment, is text or
        // media, and is either the first part or sits outside multipart/related. Outside related,
        // media qualifies even with a filename, but text does not. For example, an image/png
        // second inside multipart/related is not inline, so it goes to attachments; a text/plain
        // named "notes.txt" second in multipart/mixed goes there too.
        const bool is_inline = lower_text(g_mime_object_get_disposition(part)) != "attachment"
            && (type.type == "text/plain" || type.type == "text/html" || is_inline_media(type.type))
            && (i == 0 || (multipart_type != "related" && (is_inline_media(type.type) || !has_name)));
        if (is_multipart) {
            // A multipart nested this deep is not opened: the whole subtree is recorded as one
            // attachment.
            if (depth >= kMaxNesting) {
                attachments.push_back(part);
                continue;
            }
            GMimeMultipart* multipart = GMIME_MULTIPART(part);
            PartList children;
            const int count = g_mime_multipart_get_count(multipart);
            for (int k = 0; k < count; ++k)
                children.push_back(g_mime_multipart_get_part(multipart, k));
            // The child calls see this part's subtype as their parent type. Once in_alternative is
            // true, it stays true for every descendant.
            parse_structure(children, type.subtype, in_alternative || type.subtype == "alternative", html, text,
                attachments, depth + 1);
        } else if (is_inline) {
            // Directly inside an alternative, each inline leaf goes only to the list of its own
            // type, and inline media becomes an attachment. The lists are not ruled out here; that
            // is left to the fix-up after the loop.
            if (multipart_type == "alternative") {
                if (type.type == "text/plain" && text)
                    text->push_back(part);
                else if (type.type == "text/html" && html)
                    html->push_back(part);
                else if (type.type != "text/plain" && type.type != "text/html")
                    attachments.push_back(part);
                continue;
            }
            // Deeper inside an alternative (for example alternative > mixed > text/plain), a plain
            // leaf rules out the HTML list for this call and its later siblings. An HTML leaf
            // rules out the text list. The caller's lists are untouched because only the local
            // pointers change.
            if (in_alternative) {
                if (type.type == "text/plain")
                    html = nullptr;
                if (type.type == "text/html")
                    text = nullptr;
            }
            if (text)
                text->push_back(part);
            if (html)
                html->push_back(part);
            // Inline media also counts as an attachment once one body list is ruled out, because
            // one of the bodies cannot show it.
            if ((!text || !html) && is_inline_media(type.type))
                attachments.push_back(part);
        } else {
            attachments.push_back(part);
        }
    }
    // For example, a multipart/alternative holding only text/html leaves the text list at its
    // entry length while the HTML list grows by 1. That HTML part is then copied into the text
    // list, and the read path later renders it with html_to_text. The reverse case copies plain
    // parts into the HTML list.
    if (multipart_type == "alternative" && text && html) {
        const auto text_now = static_cast<long>(text->size());
        const auto html_now = static_cast<long>(html->size());
        if (text_length == text_now && html_length != html_now) // only HTML found: it stands in the text body
            text->insert(text->end(), html->begin() + html_length, html->end());
        if (html_length == html_now && text_length != text_now) // only plain text found
            html->insert(html->end(), text->begin() + text_length, text->end());
    }
}

// Non-text parts, such as media standing in a body list, decode to "". Any invalid UTF-8 left
// after GMime's decoding becomes U+FFFD.
std::string decoded_text(GMimeObject* part)
{
    if (!GMIME_IS_TEXT_PART(part))
        return {};
    GCharPtr text(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
    return text ? core::utf8_lossy(text.get()) : std::string();
}

// Keeps the first `limit` characters; whether any were cut.
bool cut_characters(std::string& text, std::size_t limit)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (core::is_utf8_continuation(text[i]))
            continue;
        if (characters == limit) {
            text.resize(i);
            return true;
        }
        ++characters;
    }
    return false;
}

std::string escaped_flag(std::string_view flag)
{
    std::string out;
    for (char c : flag) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            else
                out.push_back(c);
        }
    }
    return core::utf8_lossy(out);
}

} // namespace

// Matching is exact and case-sensitive, so "\seen" becomes Custom("\\seen") rather than Seen.
std::string flag_text(std::string_view flag)
{
    if (flag == "\\Seen")
        return "Seen";
    if (flag == "\\Answered")
        return "Answered";
    if (flag == "\\Flagged")
        return "Flagged";
    if (flag == "\\Deleted")
        return "Deleted";
    if (flag == "\\Draft")
        return "Draft";
    if (flag == "\\Recent")
        return "Recent";
    if (flag == "\\*")
        return "MayCreate";
    return "Custom(\"" + escaped_flag(flag) + "\")";
}

// A response without a header, or with one GMime cannot parse, gives no summary, so the listing
// leaves that message out.
std::optional<Summary> summarize_fetched_message(const FetchResponse& response)
{
    if (!response.header)
        return std::nullopt;
    auto message = parse_message(*response.header);
    if (!message)
        return std::nullopt;
    Summary summary;
    summary.record = core::Json::object();
    common_fields(summary.record, response, message.get());
    core::Json flags = core::Json::array();
    for (const auto& flag : response.flags)
        flags.push_back(flag_text(flag));
    summary.record["flags"] = std::move(flags);
    core::sort_json_keys(summary.record);
    // Messages without INTERNALDATE get the smallest int64, so they sort last in a latest-first
    // listing.
    summary.received_order
        = response.internal_date ? response.internal_date->epoch_seconds : std::numeric_limits<std::int64_t>::min();
    return summary;
}

std::optional<core::Json> render_read_message(const FetchResponse& response, std::string_view format)
{
    if (!response.body)
        return std::nullopt;
    const std::string_view data = *response.body;
    // Data of exactly kReadInputBytes also counts as truncated, because a complete message and a
    // cut one cannot be told apart at that size.
    const bool raw_truncated = data.size() >= kReadInputBytes;
    auto message = parse_message(data.substr(0, kReadInputBytes));
    if (!message)
        return std::nullopt;

    PartList text_parts;
    PartList html_parts;
    PartList attachments;
    if (GMimeObject* root = g_mime_message_get_mime_part(message.get()))
        parse_structure({ root }, "mixed", false, &html_parts, &text_parts, attachments, 0);

    std::string text;
    if (!text_parts.empty()) {
        const auto type = part_type(text_parts.front()).type;
        if (type == "text/plain")
            text = decoded_text(text_parts.front());
        else if (type == "text/html")
            text = html_to_text(decoded_text(text_parts.front()));
    }
    std::optional<std::string> html;
    if (!html_parts.empty()) {
        const auto type = part_type(html_parts.front()).type;
        if (type == "text/html")
            html = decoded_text(html_parts.front());
        else if (type == "text/plain")
            html = text_to_html(decoded_text(html_parts.front()));
    }
    // Cutting happens after conversion, so the limits count the characters the record actually
    // carries. Either flag is also true when the raw input was cut. With no HTML at all,
    // html_truncated is simply raw_truncated.
    const bool text_truncated = cut_characters(text, kTextCharacters) || raw_truncated;
    bool html_truncated = raw_truncated;
    if (html)
        html_truncated = cut_characters(*html, kHtmlCharacters) || raw_truncated;

    core::Json record = core::Json::object();
    common_fields(record, response, message.get());
    record["cc"] = address_list_value(g_mime_message_get_cc(message.get()));
    record["has_html"] = html.has_value();
    record["has_attachments"] = !attachments.empty();
    record["raw_truncated"] = raw_truncated;
    // "html" falls back to the text body when the message has no HTML, and then sets
    // html_unavailable. Any other format value gets the text record.
    if (format == "both") {
        record["format"] = "both";
        record["body_text"] = std::move(text);
        record["body_html"] = html ? core::Json(std::move(*html)) : core::Json(nullptr);
        record["text_truncated"] = text_truncated;
        record["html_truncated"] = html_truncated;
    } else if (format == "html" && html) {
        record["format"] = "html";
        record["body"] = std::move(*html);
        record["truncated"] = html_truncated;
    } else {
        record["format"] = "text";
        record["body"] = std::move(text);
        record["truncated"] = text_truncated;
        if (format == "html")
            record["html_unavailable"] = true;
    }
    // Sorted last, so the cc, has_* and body keys added after common_fields also end up in order.
    core::sort_json_keys(record);
    return record;
}

} // namespace zelvo::mail::mime
