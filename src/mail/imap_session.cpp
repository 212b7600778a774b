/*
 * Runs one IMAP conversation over a bridge stream, one command at a time. connect opens the
 * stream, reads the greeting and secures the link by implicit TLS or STARTTLS. It then checks the
 * certificate key when one is expected and logs in. Each command goes through send, which tags it
 * and records it in m_pending, and then through collect, which reads until the matching tagged
 * reply and clears m_pending. step wraps these calls in the per-step time-out and marks the
 * session broken on any failure, after which every stepped call is refused.
 */
#include "mail/imap_session.h"

#include "mail/failure.h"

#include <algorithm>
#include <utility>

#include <sodium.h>

namespace zelvo::mail {

namespace {

// Called only for NO or BAD, and any status other than No is reported as BAD. With text the result
// reads, for example, "the server answered NO: [AUTHENTICATIONFAILED] ...".
std::string describe_status(const TaggedResponse& tagged)
{
    const char* word = tagged.status == ImapStatus::No ? "NO" : "BAD";
    if (tagged.text.empty())
        return std::string("the server answered ") + word;
    return std::string("the server answered ") + word + ": " + tagged.text;
}

// A step of connect: its time-out and its failures in the user's words.
template <class T>
core::Task<Result<T>> connect_step(
    core::Task<Result<T>> task, Timing timing, std::string_view timed_out, std::string_view label)
{
    // A time-out becomes the step's own message; any other failure is worded by
    // describe_connection_failure with the step's label.
    auto outcome = co_await core::with_timeout(std::move(task), timing.step);
    if (!outcome) {
        if (outcome.error().kind() == ErrorKind::Timeout)
            co_return fail(std::string(timed_out));
        co_return fail(describe_connection_failure(label, outcome.error().text()));
    }
    co_return outcome;
}

// Joins the UIDs with commas, so {3, 7, 9} gives "3,7,9"; no ranges are formed, and an empty list
// gives an empty string.
std::string uid_set(const std::vector<std::uint32_t>& uids)
{
    std::string set;
    for (auto uid : uids) {
        if (!set.empty())
            set.push_back(',');
        set += std::to_string(uid);
    }
    return set;
}

} // namespace

ImapSession::ImapSession(std::unique_ptr<BridgeStream> stream, Timing timing)
    : m_stream(std::move(stream))
    , m_timing(timing)
{
}

ImapSession::~ImapSession() = default;

// Delegates to the stream; connect compares the result with the expected key after the handshake.
const std::string& ImapSession::key_sha256() const
{
    return m_stream->key_sha256();
}

core::Task<Result<std::unique_ptr<ImapSession>>> ImapSession::connect(ConnectionSettings settings)
{
    const auto timing = settings.timing;
    // Each connect phase gets its own timing.step limit, rather than one limit for the whole
    // connection.
    auto connected = co_await connect_step(BridgeStream::connect(settings.port), timing,
        "IMAP connection timed out; make sure Korvan Mail Bridge is running", "IMAP");
    auto stream = CO_TRY(connected);
    std::unique_ptr<ImapSession> session(new ImapSession(std::move(stream), timing));

    // The greeting and TLS phases are lambdas because their order depends on the TLS mode. They
    // capture by reference, which holds because each one is awaited in this frame.
    auto greet = [&]() -> core::Task<Result<void>> {
        auto greeting = co_await connect_step(session->read_greeting(), timing, "IMAP greeting timed out", "IMAP");
        auto read = CO_TRY(greeting);
        // A close before any line arrives reads as an empty optional, not an error, so it is
        // turned into one here.
        if (!read)
            co_return fail("Bridge closed the IMAP connection before its greeting");
        co_return Result<void> {};
    };
    auto secure = [&]() -> core::Task<Result<void>> {
        auto context = CO_TRY(make_bridge_tls_context());
        auto shaken = co_await connect_step(
            session->m_stream->handshake(std::move(context)), timing, "IMAP TLS handshake timed out", "IMAP TLS");
        CO_TRY(shaken);
        // Pins the certificate: when a key digest is expected, any other digest fails even after a
        // successful handshake.
        if (settings.expected_key_sha256 && *settings.expected_key_sha256 != session->key_sha256())
            co_return fail(describe_connection_failure("IMAP", kDifferentCertificate));
        co_return Result<void> {};
    };

    // Implicit TLS secures the link first and then greets. Otherwise the greeting and STARTTLS
    // happen in plaintext before the handshake.
    if (settings.security == TlsMode::Implicit) {
        auto secured = co_await secure();
        CO_TRY(secured);
        auto greeted = co_await greet();
        CO_TRY(greeted);
    } else {
        auto greeted = co_await greet();
        CO_TRY(greeted);
        auto upgraded = co_await connect_step(session->start_tls(), timing, "IMAP STARTTLS timed out", "IMAP STARTTLS");
        CO_TRY(upgraded);
        auto secured = co_await secure();
        CO_TRY(secured);
    }
    auto logged_in = co_await connect_step(session->login(std::move(settings.username), std::move(settings.password)),
        timing, "IMAP login timed out", "IMAP login");
    CO_TRY(logged_in);
    co_return session;
}

// Uses its own default budget and no literal limit, because no command is pending yet and
// next_response reads through m_pending.
core::Task<Result<std::optional<std::string>>> ImapSession::read_greeting()
{
    // Any response counts; its content is not examined.
    ReadBudget budget;
    auto greeting = co_await read_raw_response(budget, std::nullopt);
    co_return greeting;
}

core::Task<Result<void>> ImapSession::start_tls()
{
    // Sent directly rather than through step; connect_step in connect supplies the time-out.
    auto sent = co_await send("STARTTLS", {});
    CO_TRY(sent);
    auto done = co_await collect({});
    CO_TRY(done);
    // Bytes already buffered after the OK arrived before encryption, so they are refused rather
    // than read as if they were part of the TLS session.
    if (m_stream->has_unread_input())
        co_return fail("the server sent data after accepting STARTTLS");
    co_return Result<void> {};
}

core::Task<Result<void>> ImapSession::login(std::string username, core::SecretBytes password)
{
    // secret=true makes send zero the encoded pieces. args[1] is zeroed right after sending and
    // before the result is checked, so a failed send still wipes it.
    std::vector<ImapArg> args { ImapArg::string(std::move(username)), ImapArg::string(std::string(password.view())) };
    password.clear();
    auto sent = co_await send("LOGIN", args, true);
    sodium_memzero(args[1].text.data(), args[1].text.size());
    CO_TRY(sent);
    auto done = co_await collect({});
    co_return done;
}

// m_broken is set by step on any failure and by logout, and nothing here clears it, so a broken
// session has to be replaced.
Result<void> ImapSession::usable() const
{
    if (m_broken)
        return fail("the connection is no longer usable");
    return {};
}

// Adds the BYE text that next_response stored, when the server sent one that is not empty.
Error ImapSession::closed_error() const
{
    if (m_bye && !m_bye->empty())
        return Error::message("the server closed the connection: " + *m_bye);
    return Error::message("the server closed the connection");
}

// Checks usability before starting. Any failure, time-out or otherwise, marks the session broken,
// since a half-read reply would throw later commands out of step.
template <class T> core::Task<Result<T>> ImapSession::step(core::Task<Result<T>> task)
{
    CO_TRY(usable());
    auto outcome = co_await core::with_timeout(std::move(task), m_timing.step);
    if (!outcome)
        m_broken = true;
    co_return outcome;
}

// Assembles one response in the form parse_imap_response expects. For "* 1 FETCH (BODY[] {5}" it
// appends "\r\n", the five literal bytes and the next line, then checks that line for another
// announcement. An empty optional means the server closed before the first line.
core::Task<Result<std::optional<std::string>>> ImapSession::read_raw_response(
    ReadBudget& budget, std::optional<std::size_t> literal_limit)
{
    auto first = co_await m_stream->read_line(budget);
    auto line = CO_TRY(first);
    if (!line)
        co_return std::optional<std::string>();
    std::string response = std::move(*line);
    std::size_t line_start = 0;
    // Only the newest line is checked, so braces inside literal bytes are never taken for
    // announcements.
    while (auto size = literal_announcement(std::string_view(response).substr(line_start))) {
        // Refused before a byte of it is read: a literal larger than the fetch asked for, or than the reply may be.
        if (*size > budget.remaining || (literal_limit && *size > *literal_limit))
            co_return fail(std::string(kResponseTooLarge));
        // The size is deducted before the bytes are read, so the budget bounds all the literal
        // bytes of one response.
        budget.remaining -= static_cast<std::size_t>(*size);
        response += "\r\n";
        auto read = co_await m_stream->read_exact(static_cast<std::size_t>(*size), response);
        CO_TRY(read);
        auto next_line = co_await m_stream->read_line(budget);
        auto next = CO_TRY(next_line);
        // A close right after a literal is an error, because the response is incomplete.
        if (!next)
            co_return fail("the server closed the connection");
        line_start = response.size();
        response += *next;
    }
    co_return std::optional<std::string>(std::move(response));
}

core::Task<Result<ImapResponse>> ImapSession::next_response()
{
    // Requires m_pending, because the budget and the literal limit belong to the command being
    // run.
    auto raw = co_await read_raw_response(m_pending->budget, m_pending->literal_limit);
    auto response = CO_TRY(raw);
    if (!response)
        co_return fail(closed_error());
    auto parsed = parse_imap_response(*response);
    auto value = CO_TRY(parsed);
    // The BYE text is kept so that a later close can be reported with the server's reason.
    if (auto* status = std::get_if<StatusResponse>(&value); status && status->status == ImapStatus::Bye)
        m_bye = status->text;
    co_return value;
}

core::Task<Result<void>> ImapSession::send(
    std::string_view name, const std::vector<ImapArg>& args, bool secret, std::optional<std::size_t> literal_limit)
{
    // The tag is "A" followed by the counter; the counter advances even when encoding then fails.
    Pending pending;
    pending.tag = "A" + std::to_string(m_next_tag++);
    pending.literal_limit = literal_limit;
    auto encoded = encode_command(pending.tag, name, args);
    auto command = CO_TRY(encoded);
    // m_pending is replaced only after encoding succeeds; from here on next_response reads with
    // this command's limits.
    m_pending = std::move(pending);
    // The destructor runs on every exit, error returns included, so secret pieces are zeroed
    // however send ends.
    struct Wipe {
        EncodedCommand& command;
        bool secret;
        ~Wipe()
        {
            if (secret)
                for (auto& piece : command.pieces)
                    sodium_memzero(piece.data(), piece.size());
        }
    } wipe { command, secret };

    for (std::size_t i = 0; i < command.pieces.size(); ++i) {
        auto written = co_await m_stream->write(command.pieces[i]);
        CO_TRY(written);
        if (i + 1 == command.pieces.size())
            break;
        // The literal goes only once the server asks for it; it may end the command instead.
        for (;;) {
            // Untagged responses that arrive before the continuation are dropped. A tagged NO or
            // BAD with this tag means the server refused the literal, which ends the command, so
            // m_pending is cleared. A tagged OK or a foreign tag is treated as unparsable.
            auto response = co_await next_response();
            auto parsed = CO_TRY(response);
            if (std::holds_alternative<ContinuationRequest>(parsed))
                break;
            if (auto* tagged = std::get_if<TaggedResponse>(&parsed)) {
                if (tagged->tag != m_pending->tag || tagged->status == ImapStatus::Ok)
                    co_return fail("could not parse the server's response");
                m_pending.reset();
                co_return fail(describe_status(*tagged));
            }
        }
    }
    co_return Result<void> {};
}

// Reads until the tagged reply; a foreign tag or a continuation is treated as unparsable.
// m_pending is cleared as soon as its tagged reply arrives, before the status is checked.
core::Task<Result<void>> ImapSession::collect(std::function<void(ImapResponse&)> on_response)
{
    for (;;) {
        auto response = co_await next_response();
        auto parsed = CO_TRY(response);
        if (auto* tagged = std::get_if<TaggedResponse>(&parsed)) {
            if (tagged->tag != m_pending->tag)
                co_return fail("could not parse the server's response");
            m_pending.reset();
            if (tagged->status != ImapStatus::Ok)
                co_return fail(describe_status(*tagged));
            co_return Result<void> {};
        }
        if (std::holds_alternative<ContinuationRequest>(parsed))
            co_return fail("could not parse the server's response");
        // Every untagged response is passed to the callback, which may move from it.
        if (on_response)
            on_response(parsed);
    }
}

core::Task<Result<void>> ImapSession::run(
    std::string_view name, std::vector<ImapArg> args, std::function<void(ImapResponse&)> on_response)
{
    // Send and collect run inside one step, so a single time-out covers the whole command. The
    // name is copied into a std::string parameter so the coroutine owns its own copy rather than a
    // view.
    auto whole = [](ImapSession* self, std::string name, std::vector<ImapArg> args,
                     std::function<void(ImapResponse&)> on_response) -> core::Task<Result<void>> {
        auto sent = co_await self->send(name, args);
        CO_TRY(sent);
        auto done = co_await self->collect(std::move(on_response));
        co_return done;
    };
    auto outcome = co_await step(whole(this, std::string(name), std::move(args), std::move(on_response)));
    co_return outcome;
}

core::Task<Result<void>> ImapSession::noop()
{
    auto done = co_await run("NOOP", {});
    co_return done;
}

core::Task<Result<std::vector<ListEntry>>> ImapSession::list()
{
    // Written as LIST "" *: an empty reference together with the wildcard that matches every
    // mailbox.
    std::vector<ImapArg> args { ImapArg::string(""), ImapArg::atom("*") };
    // Sending and collecting are two separate steps here, each with its own time-out.
    auto sent = co_await step(send("LIST", args));
    CO_TRY(sent);
    std::vector<ListEntry> entries;
    auto done = co_await step(collect([&](ImapResponse& response) {
        if (auto* entry = std::get_if<ListEntry>(&response))
            entries.push_back(std::move(*entry));
    }));
    CO_TRY(done);
    co_return entries;
}

core::Task<Result<void>> ImapSession::select(std::string mailbox)
{
    std::vector<ImapArg> args { ImapArg::string(std::move(mailbox)) };
    auto done = co_await run("SELECT", std::move(args));
    co_return done;
}

core::Task<Result<std::vector<std::uint32_t>>> ImapSession::uid_search(std::vector<ImapArg> criteria)
{
    // Any non-ASCII string criterion adds CHARSET UTF-8, so SUBJECT "café" goes as UID SEARCH
    // CHARSET UTF-8 SUBJECT {5}, with the bytes sent as a literal.
    const bool wide = std::any_of(criteria.begin(), criteria.end(),
        [](const ImapArg& arg) { return arg.kind == ImapArg::Kind::String && needs_literal(arg.text); });
    std::vector<ImapArg> args { ImapArg::atom("SEARCH") };
    if (wide) {
        args.push_back(ImapArg::atom("CHARSET"));
        args.push_back(ImapArg::atom("UTF-8"));
    }
    for (auto& criterion : criteria)
        args.push_back(std::move(criterion));
    std::vector<std::uint32_t> uids;
    // Numbers from every SEARCH response are appended in arrival order; other responses are
    // ignored.
    auto done = co_await run("UID", std::move(args), [&](ImapResponse& response) {
        if (auto* search = std::get_if<SearchResponse>(&response))
            uids.insert(uids.end(), search->numbers.begin(), search->numbers.end());
    });
    CO_TRY(done);
    co_return uids;
}

core::Task<Result<void>> ImapSession::send_uid_fetch(FetchRequest request)
{
    if (request.uids.empty())
        co_return fail("no message to fetch");
    // The item list goes as a single atom, parentheses included. BODY.PEEK leaves \Seen unset. For
    // a full body only the first message_bytes bytes are asked for, and the same number caps any
    // literal that is read.
    std::string items = "(UID FLAGS RFC822.SIZE INTERNALDATE ";
    std::optional<std::size_t> literal_limit;
    if (request.body == FetchRequest::Body::Header) {
        items += "BODY.PEEK[HEADER])";
    } else {
        items += "BODY.PEEK[]<0." + std::to_string(request.message_bytes) + ">)";
        literal_limit = request.message_bytes;
    }
    std::vector<ImapArg> args { ImapArg::atom("FETCH"), ImapArg::atom(uid_set(request.uids)), ImapArg::atom(items) };
    auto sent = co_await step(send("UID", args, false, literal_limit));
    CO_TRY(sent);
    // Stored in the pending command after sending, so that read_fetch_responses can pick out the
    // replies for these UIDs.
    m_pending->uids = std::move(request.uids);
    co_return Result<void> {};
}

core::Task<Result<std::vector<FetchResponse>>> ImapSession::read_fetch_responses()
{
    // Collects for whatever command is pending, so it must follow send_uid_fetch with no other
    // command in between.
    if (!m_pending)
        co_return fail("no fetch is under way");
    // Copied because collect clears m_pending when the tagged reply arrives. FETCH responses
    // without a UID, or with one not asked for, such as unsolicited flag updates, are dropped.
    const auto wanted = m_pending->uids;
    std::vector<FetchResponse> responses;
    auto done = co_await step(collect([&](ImapResponse& response) {
        auto* fetch = std::get_if<FetchResponse>(&response);
        if (fetch && fetch->uid && std::find(wanted.begin(), wanted.end(), *fetch->uid) != wanted.end())
            responses.push_back(std::move(*fetch));
    }));
    CO_TRY(done);
    co_return responses;
}

core::Task<Result<void>> ImapSession::logout()
{
    auto done = co_await run("LOGOUT", {});
    // Marked broken whatever LOGOUT returned, so no later command is sent on this session.
    m_broken = true;
    co_return done;
}

} // namespace zelvo::mail
