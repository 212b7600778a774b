/*
 * Runs the five mail tools for a connector. run_mail_tool checks each tool's input with the pure
 * readers first, loads the MIME library for the tools that parse or build messages, and only then
 * connects. Reading tools go through read_call_credentials (a copy of the settings and the stored
 * password), then connect_imap with the recorded pins, then SELECT where a mailbox is needed, then
 * SEARCH and a two-step UID FETCH, and finish with a LOGOUT whose outcome is ignored. send_email
 * builds the whole message before it makes any SMTP transport. Errors become ToolErrors: no
 * settings or password gives not_authenticated, a failed connection gives unreachable, and a later
 * step's time-out or failure gives execution_failed with that step's text.
 */
#include "tools/connectors/korvan_mail/mail_tool_calls.h"

#include "core/text.h"
#include "mail/failure.h"
#include "mail/imap_session.h"
#include "mail/mime/dates.h"
#include "mail/mime/mime_library.h"
#include "mail/mime/outgoing.h"
#include "mail/mime/render.h"
#include "tools/connectors/korvan_mail/bridge_transport.h"
#include "tools/connectors/korvan_mail/korvan_mail_connector.h"
#include "tools/connectors/korvan_mail/mail_tool_definitions.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <utility>

namespace zelvo::tools::connectors::korvan_mail {

using core::Json;
using mail::ImapArg;
using mail::ImapSession;

namespace {

// Used when limit is absent or is not a non-negative whole number. It matches MessageQuery's own
// default.
constexpr std::size_t kDefaultLimit = 20;
constexpr std::int64_t kDefaultDays = 30;
// Both caps are counted in characters by character_count, not in bytes.
constexpr std::size_t kBodyCharacters = 100000;
constexpr std::size_t kHtmlBodyCharacters = 250000;

// Every input reader reports through this, so the model sees an input error, not a failed
// execution.
tl::unexpected<ToolError> invalid(std::string text)
{
    return tl::unexpected(ToolError::invalid_input(std::move(text)));
}

// The tools that read or write messages load GMime with the first of their calls.
ToolResult<void> load_mime()
{
    // The library's own failure text is passed on. The call stops before credentials are read or a
    // session is opened.
    if (auto loaded = mail::mime::load_mime_library(); !loaded)
        return tl::unexpected(ToolError::execution_failed(loaded.error().text()));
    return {};
}

// A JSON number that is a non-negative whole number (numbers past the 64-bit range read as the largest value, and
// so fail any bound), or none. Whether a number was written with a fraction part changes nothing: 7.0 is 7.
std::optional<std::uint64_t> non_negative_whole_number(const Json& value)
{
    // Unsigned JSON numbers are taken as they are. Signed integers are checked for sign only.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(signed_value);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // `!(number >= 0)` also turns away NaN, because any comparison with NaN is false. -0.0
        // passes and reads as 0.
        if (!(number >= 0) || std::floor(number) != number)
            return std::nullopt;
        // The double literal rounds to 2^64, one past the largest uint64, where the cast would be
        // undefined. So 1e20 clamps to the maximum instead.
        if (number >= 18446744073709551615.0)
            return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

// A count argument: a non-negative whole number replaces `fallback`; anything else keeps it.
std::uint64_t read_count_argument(const Json& input, std::string_view key, std::uint64_t fallback)
{
    // Only a usable number replaces the fallback. With the limit fallback of 20, "limit": -3 or
    // "limit": "10" quietly reads as 20 rather than failing.
    if (!input.is_object())
        return fallback;
    auto found = input.find(key);
    if (found == input.end())
        return fallback;
    return non_negative_whole_number(*found).value_or(fallback);
}

ToolResult<std::size_t> read_limit(const Json& input)
{
    const auto limit = read_count_argument(input, "limit", kDefaultLimit);
    // 0 and 51 fail here, and so does 1e30, which clamps to the uint64 maximum.
    if (limit < 1 || limit > kMaxMessageLimit)
        return invalid(fmt::format("limit must be between 1 and {}", kMaxMessageLimit));
    return static_cast<std::size_t>(limit);
}

std::string read_mailbox(const Json& input)
{
    // read_string_argument treats "" as absent, so "mailbox": "" also selects INBOX.
    return read_string_argument(input, "mailbox").value_or("INBOX");
}

std::size_t character_count(std::string_view text)
{
    // Counts each byte that is_utf8_continuation rejects. For well-formed UTF-8 that is one per
    // code point, so a two-byte "é" counts once.
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return !core::is_utf8_continuation(c); }));
}

// A failed step after the session is open: its time-out text, or "{what} failed: {description}".
ToolError step_failure(const Error& error, std::string_view timed_out, std::string_view failed)
{
    if (error.kind() == ErrorKind::Timeout)
        return ToolError::execution_failed(std::string(timed_out));
    // The `failed` texts passed in end with ": " themselves, so nothing is inserted between the
    // prefix and the error text.
    return ToolError::execution_failed(fmt::format("{}{}", failed, error.text()));
}

// The settings copied for this call and the stored password.
struct CallCredentials {
    KorvanMailConfig config;
    core::SecretBytes password;
};

core::Task<ToolResult<CallCredentials>> read_call_credentials(const KorvanMailConnector& connector)
{
    // The copy is taken once, so a connect or forget running at the same time cannot change the
    // settings part way through a call.
    auto config = connector.config();
    if (!config)
        co_return tl::unexpected(ToolError::not_authenticated());
    auto stored = co_await connector.secret_store()->read_secret(std::string(kPasswordSecret));
    if (!stored)
        co_return tl::unexpected(ToolError::execution_failed(stored.error().text()));
    if (!*stored || (*stored)->empty())
        co_return tl::unexpected(ToolError::not_authenticated());
    co_return CallCredentials { std::move(*config), std::move(**stored) };
}

core::Task<ToolResult<std::unique_ptr<ImapSession>>> open_mail_session(const KorvanMailConnector& connector)
{
    auto read = co_await read_call_credentials(connector);
    const auto credentials = CO_TRY(read);
    // Pins::Recorded requires the bridge keys stored at set-up. Any failure to connect is reported
    // as unreachable.
    auto session = co_await connect_imap(credentials.config, credentials.password, Pins::Recorded, connector.timing());
    if (!session)
        co_return tl::unexpected(ToolError::unreachable(session.error().text()));
    co_return std::move(*session);
}

// LOGOUT whose outcome changes nothing: the call has its answer already.
core::Task<void> logout_quietly(ImapSession& session)
{
    auto logged_out = co_await session.logout();
    (void)logged_out;
}

core::Task<ToolResult<Json>> list_mailboxes(const KorvanMailConnector& connector)
{
    auto opened = co_await open_mail_session(connector);
    const auto session = CO_TRY(opened);
    auto listed = co_await session->list();
    if (!listed)
        co_return tl::unexpected(
            step_failure(listed.error(), "listing mailboxes timed out", "listing mailboxes failed: "));
    Json names = Json::array();
    for (const auto& entry : *listed) {
        // Mailboxes flagged \Noselect cannot be selected, so listing them would only lead the
        // model to a failing SELECT.
        const bool selectable = std::ranges::none_of(
            entry.attributes, [](const std::string& attribute) { return attribute == "\\Noselect"; });
        if (selectable)
            names.push_back(entry.name);
    }
    co_await logout_quietly(*session);
    co_return Json { { "mailboxes", std::move(names) } };
}

// The session of one call with `mailbox` selected.
core::Task<ToolResult<std::unique_ptr<ImapSession>>> open_mailbox(
    const KorvanMailConnector& connector, std::string mailbox)
{
    auto opened = co_await open_mail_session(connector);
    auto session = CO_TRY(opened);
    // A failed SELECT, for example of an unknown mailbox, ends the call with the server's text
    // after "could not select mailbox: ".
    auto selected = co_await session->select(std::move(mailbox));
    if (!selected)
        co_return tl::unexpected(
            step_failure(selected.error(), "selecting mailbox timed out", "could not select mailbox: "));
    co_return std::move(session);
}

// The texts of a UID FETCH's two steps: sending the command, then collecting its responses.
struct FetchTexts {
    // Separate texts tell the model whether sending the command or reading its responses timed out
    // or failed.
    std::string_view sent_timed_out, sent_failed, read_timed_out, read_failed;
};

core::Task<ToolResult<std::vector<mail::FetchResponse>>> fetch(
    ImapSession& imap, mail::FetchRequest request, FetchTexts texts)
{
    // The command is sent first, and its responses are collected only once the send has succeeded.
    auto sent = co_await imap.send_uid_fetch(std::move(request));
    if (!sent)
        co_return tl::unexpected(step_failure(sent.error(), texts.sent_timed_out, texts.sent_failed));
    auto responses = co_await imap.read_fetch_responses();
    if (!responses)
        co_return tl::unexpected(step_failure(responses.error(), texts.read_timed_out, texts.read_failed));
    co_return std::move(*responses);
}

core::Task<ToolResult<Json>> find_messages(const KorvanMailConnector& connector, MessageQuery query)
{
    auto opened = co_await open_mailbox(connector, query.mailbox);
    const auto session = CO_TRY(opened);
    ImapSession& imap = *session;
    auto found = co_await imap.uid_search(std::move(query.criteria));
    if (!found)
        co_return tl::unexpected(step_failure(found.error(), "mail search timed out", "mail search failed: "));

    // The highest uids belong to the messages added last.
    std::vector<std::uint32_t> uids = std::move(*found);
    // std::unique drops only adjacent duplicates, which the descending sort makes adjacent.
    // Example: [5, 9, 5, 12] becomes [12, 9, 5, 5], then [12, 9, 5]; with limit 2 it becomes [12,
    // 9].
    std::ranges::sort(uids, std::greater<> {});
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() > query.limit)
        uids.resize(query.limit);

    Json messages = Json::array();
    // An empty search result skips the FETCH entirely, and the answer still carries an empty
    // "messages" array.
    if (!uids.empty()) {
        mail::FetchRequest request;
        request.uids = std::move(uids);
        auto fetched = co_await fetch(imap, std::move(request),
            { "fetching message headers timed out", "fetching message headers failed: ",
                "reading message headers timed out", "reading message headers failed: " });
        const auto responses = CO_TRY(fetched);

        struct Listed {
            mail::mime::Summary summary;
            std::uint32_t uid;
        };
        std::vector<Listed> listed;
        // Responses that cannot be summarised are dropped, so fewer messages than uids may come
        // back. A response without a uid sorts as uid 0.
        for (const auto& response : responses)
            if (auto summary = mail::mime::summarize_fetched_message(response))
                listed.push_back({ std::move(*summary), response.uid.value_or(0) });
        // Newest received_order first, then higher uid. The stable sort keeps fetch order when
        // both keys tie.
        std::ranges::stable_sort(listed, [](const Listed& a, const Listed& b) {
            if (a.summary.received_order != b.summary.received_order)
                return a.summary.received_order > b.summary.received_order;
            return a.uid > b.uid;
        });
        for (auto& item : listed)
            messages.push_back(std::move(item.summary.record));
    }
    // Reached only after a successful fetch (or an empty search). Earlier failures return without
    // a LOGOUT.
    co_await logout_quietly(imap);
    co_return Json { { "mailbox", std::move(query.mailbox) }, { "messages", std::move(messages) } };
}

core::Task<ToolResult<Json>> read_message(const KorvanMailConnector& connector, ReadRequest request)
{
    auto opened = co_await open_mailbox(connector, request.mailbox);
    const auto session = CO_TRY(opened);
    ImapSession& imap = *session;

    mail::FetchRequest request_body;
    request_body.uids = { request.uid };
    request_body.body = mail::FetchRequest::Body::Message;
    auto fetched = co_await fetch(imap, std::move(request_body),
        { "reading message timed out", "reading message failed: ", "reading message timed out",
            "reading message failed: " });
    const auto responses = CO_TRY(fetched);

    // This default covers both an empty response list and a first response that cannot be
    // rendered.
    ToolResult<Json> result = tl::unexpected(ToolError::execution_failed("message not found or could not be parsed"));
    if (!responses.empty()) {
        const auto& first = responses.front();
        // Only the first response is used, even if the server returned more than one.
        if (auto rendered = mail::mime::render_read_message(first, request.format))
            result = std::move(*rendered);
        else if (first.body && first.body->size() >= mail::kMessageFetchBytes)
            result = tl::unexpected(ToolError::execution_failed(
                fmt::format("message is larger than {} bytes and the retrieved part could not be parsed",
                    mail::kMessageFetchBytes)));
    }
    // Runs even when `result` holds one of the errors above, because the session itself is still
    // open.
    co_await logout_quietly(imap);
    co_return result;
}

// The entries of to, cc or bcc as mailboxes. `required`: a missing, non-array or empty value fails; otherwise
// one that is not an array adds nobody.
ToolResult<std::vector<mail::mime::Mailbox>> read_address_list_argument(
    const Json& input, std::string_view name, bool required)
{
    std::vector<mail::mime::Mailbox> mailboxes;
    const Json* list = nullptr;
    if (input.is_object())
        if (auto found = input.find(name); found != input.end() && found->is_array())
            list = &*found;
    if (!list || list->empty()) {
        if (required)
            return invalid(fmt::format("{} requires at least one address", name));
        return mailboxes;
    }
    for (const auto& entry : *list) {
        // One bad entry fails the whole list, and no partial list is kept.
        if (!entry.is_string())
            return invalid(fmt::format("{} entries must be strings", name));
        auto mailbox = mail::mime::parse_mailbox(entry.get<std::string>());
        if (!mailbox)
            return invalid(fmt::format("invalid {} address: {}", name, mailbox.error().text()));
        mailboxes.push_back(std::move(*mailbox));
    }
    return mailboxes;
}

ToolResult<std::string> required_string_argument(const Json& input, std::string_view name)
{
    auto value = read_string_argument(input, name);
    if (!value)
        return invalid(fmt::format("{} is required", name));
    return std::move(*value);
}

// The message of a send_email input from the bridge user, checked in the order the model's errors are told.
ToolResult<mail::mime::OutgoingMessage> build_email(std::string_view sender, const Json& input)
{
    mail::mime::OutgoingDraft draft;
    // The checks run in this order: subject, its line breaks, body, html_body, both lengths, the
    // sender, then to, cc and bcc. The first failure is the one reported.
    auto subject = TRY(required_string_argument(input, "subject"));
    // A line end would end the header early: a header of the model's own could ride on it.
    if (has_line_break(subject))
        return invalid("subject cannot contain line breaks");
    auto body = TRY(required_string_argument(input, "body"));
    // html_body is optional, and an empty string counts as absent.
    draft.html_body = read_string_argument(input, "html_body");
    if (character_count(body) > kBodyCharacters)
        return invalid(fmt::format("plain-text body exceeds the {} character limit", kBodyCharacters));
    if (draft.html_body && character_count(*draft.html_body) > kHtmlBodyCharacters)
        return invalid(fmt::format("HTML body exceeds the {} character limit", kHtmlBodyCharacters));
    // The sender comes from the stored settings, yet a bad one is still reported as invalid input.
    auto from = mail::mime::parse_mailbox(sender);
    if (!from)
        return invalid(fmt::format("Bridge username is not a valid email address: {}", from.error().text()));

    draft.to = TRY(read_address_list_argument(input, "to", true));
    draft.cc = TRY(read_address_list_argument(input, "cc", false));
    draft.bcc = TRY(read_address_list_argument(input, "bcc", false));

    // The draft is filled only after every check has passed, and build_outgoing_message sees it
    // complete.
    draft.from = std::move(*from);
    draft.subject = std::move(subject);
    draft.text_body = std::move(body);
    auto built = mail::mime::build_outgoing_message(draft);
    if (!built)
        return invalid(fmt::format("could not build email: {}", built.error().text()));
    return std::move(*built);
}

core::Task<ToolResult<Json>> send_email(const KorvanMailConnector& connector, Json input)
{
    auto read = co_await read_call_credentials(connector);
    // Credentials are read before the input is checked, so a missing password is reported ahead of
    // any input error.
    const auto credentials = CO_TRY(read);
    // The message is built before the transport, so invalid input never opens an SMTP connection.
    auto message = CO_TRY(build_email(credentials.config.username, input));
    auto transport = build_smtp_transport(credentials.config, credentials.password, Pins::Recorded, connector.timing());
    if (!transport)
        co_return tl::unexpected(ToolError::unreachable(transport.error().text()));
    auto sent = co_await transport->send(std::move(message.envelope), std::move(message.data));
    if (!sent) {
        // A time-out is reported as an execution failure. Any other SMTP failure is described as a
        // connection failure and reported as unreachable.
        if (sent.error().kind() == ErrorKind::Timeout)
            co_return tl::unexpected(ToolError::execution_failed("sending email timed out"));
        co_return tl::unexpected(
            ToolError::unreachable(mail::describe_connection_failure("SMTP", sent.error().text())));
    }
    co_return Json { { "sent", true } };
}

} // namespace

bool has_line_break(std::string_view text)
{
    // The explicit length of 3 puts the NUL into the set. A plain "\r\n\0" literal would end at
    // the NUL and hold only CR and LF.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> read_string_argument(const Json& input, std::string_view key)
{
    if (!input.is_object())
        return std::nullopt;
    auto found = input.find(key);
    // Empty strings read as absent, so callers fall back to their defaults rather than sending an
    // empty value.
    if (found == input.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        return std::nullopt;
    return found->get<std::string>();
}

ToolResult<MessageQuery> read_list_messages_input(const Json& input)
{
    MessageQuery query;
    query.mailbox = read_mailbox(input);
    query.limit = TRY(read_limit(input));
    const auto days = read_count_argument(input, "days", kDefaultDays);
    // days 0 and 366 fail here. A negative or fractional days value has already become the default
    // of 30.
    if (days < 1 || days > static_cast<std::uint64_t>(kMaxListDays))
        return invalid(fmt::format("days must be between 1 and {}", kMaxListDays));
    // The cast is within int range because days was just bounded to 365.
    query.criteria = { ImapArg::atom("SINCE"), ImapArg::atom(mail::mime::imap_date_days_ago(static_cast<int>(days))) };
    return query;
}

ToolResult<MessageQuery> read_search_messages_input(const Json& input)
{
    MessageQuery query;
    query.mailbox = read_mailbox(input);
    query.limit = TRY(read_limit(input));

    // Each given value adds its search key followed by a quoted string. IMAP SEARCH combines
    // several keys with AND, so giving from and subject narrows the result to messages that match
    // both.
    static constexpr std::pair<std::string_view, std::string_view> kTextKeys[]
        = { { "text", "TEXT" }, { "from", "FROM" }, { "to", "TO" }, { "subject", "SUBJECT" } };
    for (const auto& [argument, key] : kTextKeys) {
        auto value = read_string_argument(input, argument);
        if (!value)
            continue;
        if (has_line_break(*value))
            return invalid("search values cannot contain line breaks");
        query.criteria.push_back(ImapArg::atom(std::string(key)));
        // Passed as an ImapArg string rather than an atom, so the session formats it as an IMAP
        // string. The line-break check above runs first.
        query.criteria.push_back(ImapArg::string(std::move(*value)));
    }
    static constexpr std::pair<std::string_view, std::string_view> kDateKeys[]
        = { { "since", "SINCE" }, { "before", "BEFORE" } };
    for (const auto& [argument, key] : kDateKeys) {
        auto value = read_string_argument(input, argument);
        if (!value)
            continue;
        // imap_search_date both checks and converts the YYYY-MM-DD value, and its error text goes
        // to the model unchanged.
        auto date = mail::mime::imap_search_date(*value);
        if (!date)
            return invalid(date.error().text());
        query.criteria.push_back(ImapArg::atom(std::string(key)));
        query.criteria.push_back(ImapArg::atom(std::move(*date)));
    }
    // Only a JSON true adds UNSEEN. "true", 1 and false all add nothing.
    if (input.is_object() && input.value("unread", Json()) == Json(true))
        query.criteria.push_back(ImapArg::atom("UNSEEN"));
    // SEARCH needs at least one key, so a search with no filters lists the whole mailbox, newest
    // first after sorting.
    if (query.criteria.empty())
        query.criteria.push_back(ImapArg::atom("ALL"));
    return query;
}

ToolResult<ReadRequest> read_read_message_input(const Json& input)
{
    ReadRequest request;
    request.mailbox = read_mailbox(input);
    request.format = "text";
    // A format that is not a string keeps "text". An unknown string fails just below.
    if (input.is_object())
        if (auto found = input.find("format"); found != input.end() && found->is_string())
            request.format = found->get<std::string>();
    if (request.format != "text" && request.format != "html" && request.format != "both")
        return invalid(fmt::format("unsupported message format: {}", request.format));

    // Missing, negative, fractional and non-numbers all read as 0, which the bound refuses.
    std::uint64_t uid = 0;
    if (input.is_object())
        if (auto found = input.find("uid"); found != input.end())
            uid = non_negative_whole_number(*found).value_or(0);
    // IMAP uids are non-zero 32-bit values. So 0 fails, 4294967295 passes, and 4294967296 fails.
    if (uid < 1 || uid > std::numeric_limits<std::uint32_t>::max())
        return invalid("uid must be a positive integer");
    request.uid = static_cast<std::uint32_t>(uid);
    return request;
}

core::Task<ToolResult<Json>> run_mail_tool(const KorvanMailConnector& connector, std::string tool_name, Json input)
{
    // list_mailboxes parses no message, so it skips load_mime.
    if (tool_name == kListMailboxes)
        co_return co_await list_mailboxes(connector);
    if (tool_name == kListMessages || tool_name == kSearchMessages) {
        // The input is read and checked before the MIME library is loaded or any connection is
        // made, so a bad limit fails without touching the bridge.
        auto query
            = CO_TRY(tool_name == kListMessages ? read_list_messages_input(input) : read_search_messages_input(input));
        CO_TRY(load_mime());
        co_return co_await find_messages(connector, std::move(query));
    }
    if (tool_name == kReadMessage) {
        auto request = CO_TRY(read_read_message_input(input));
        CO_TRY(load_mime());
        co_return co_await read_message(connector, std::move(request));
    }
    if (tool_name == kSendEmail) {
        // send_email checks its input inside build_email, after the credentials are read.
        CO_TRY(load_mime());
        co_return co_await send_email(connector, std::move(input));
    }
    // Any name other than the five tools fails here without opening a connection.
    co_return tl::unexpected(ToolError::unknown_tool(std::move(tool_name)));
}

} // namespace zelvo::tools::connectors::korvan_mail
