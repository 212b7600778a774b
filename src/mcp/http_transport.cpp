/*
 * Carries JSON-RPC messages to an MCP server over HTTP. send spawns an exchange task for each
 * request; its answer comes back as a JSON body or on an event stream, which is resumed when it
 * breaks. Other messages are posted and their status is checked. After the initialized
 * notification, a task reads the server's own GET stream. Every server message passes through
 * HttpShared::deliver into one bounded channel that receive drains. HttpShared keeps the shared
 * state (session id, negotiated version, awaited ids) under one mutex, plus a stop source that
 * end() fires to halt all transfers.
 */
#include "mcp/http_transport.h"

#include "core/channel.h"
#include "core/http_task.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "mcp/event_stream.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace zelvo::mcp {

namespace {

using core::Json;
using namespace std::chrono_literals;

// The most messages waiting for the session's reader; a server that outruns it that far ends the connection.
constexpr std::size_t kInboxCapacity = 1 << 16;
// Attempts to resume a broken stream, or to reopen the server's own stream, without anything arriving.
constexpr int kResumeAttempts = 3;
constexpr std::chrono::milliseconds kDefaultRetry = 1s;
// A retry hint from the server is used up to 30 s, so a hint of 60000 gives 30 s. Without a hint,
// 1 s passes between attempts.
constexpr std::chrono::milliseconds kLongestRetry = 30s;
// The closing DELETE gets a bound of its own, because it carries no stop source of the connection
// and end() does not cut it short.
constexpr std::chrono::milliseconds kDeleteTimeout = 5s;
// The first protocol version whose requests name the version in a header.
constexpr std::string_view kVersionHeaderSince = "2025-06-18";

using Inbound = Result<std::optional<std::string>>;

// Casting through unsigned char keeps bytes above 0x7F out of tolower's negative-argument range.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// Names compare case-insensitively. The first matching header wins, and its value is returned
// unchanged.
std::optional<std::string> header_of(const std::vector<core::HttpHeader>& headers, std::string_view name)
{
    for (const auto& header : headers) {
        if (equals_ignoring_case(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

// A session id is visible ASCII only (0x21 to 0x7E).
bool is_valid_session_id(std::string_view id)
{
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
}

// A status gets the phrase core::reason_phrase returns for it, or no phrase at all when that is
// empty.
std::string status_text(long status)
{
    auto reason = core::reason_phrase(status);
    return "HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + std::string(reason));
}

// Where the bytes of one response go, filled on the blocking thread while the transfer runs and read by the
// task once it has ended.
struct ResponseReader {
    // None until the response's headers arrive. A status outside 2xx is Other whatever the content
    // type says.
    enum class Body { None, Json, Events, Other };

    explicit ResponseReader(std::size_t cap)
        : cap(cap)
        , parser(cap)
    {
    }

    // The same cap bounds the collected text and, through the parser, every stream line and every
    // event's data.
    std::size_t cap;
    Body body { Body::None };
    long status {};
    std::vector<core::HttpHeader> headers;
    std::string text; // a JSON answer, or the start of some other body (for the error text)
    EventStreamParser parser;
    std::size_t events { 0 }; // events with data seen
    bool done { false }; // the awaited answer arrived: the rest of the stream is not needed
    // An error found inside a transfer callback. The task reads it after the transfer returns,
    // before it looks at the transfer's own result.
    std::optional<Error> failure;
};

// Every spawned task and every transfer callback holds a shared_ptr to this object, so it stays
// alive while transfers finish after the transport is closed.
struct HttpShared : std::enable_shared_from_this<HttpShared> {
    HttpShared(core::HttpClient client, HttpServerSpec spec, core::ChannelSender<Inbound> inbox)
        : client(std::move(client))
        , spec(std::move(spec))
        , inbox(std::move(inbox))
    {
    }

    core::HttpClient client;
    HttpServerSpec spec;
    // The sending end of the channel that HttpTransport::receive reads.
    core::ChannelSender<Inbound> inbox;
    core::HttpStopSource stop_all; // stops every transfer of the connection

    std::mutex mutex; // guards the members below
    bool ended { false }; // the inbox got its last item
    std::optional<std::string> session_id;
    std::string protocol_version; // once the handshake was answered
    // The id of the initialize request, so deliver can pick the negotiated version out of its
    // answer.
    std::optional<std::int64_t> initialize_id;
    // Set by the first initialized notification, so the server's own stream is started only once.
    bool server_stream_started { false };
    std::map<std::int64_t, core::HttpStopSource> exchanges; // requests whose answer is awaited
    // Called outside the lock with the id of a failed request. Without a handler, the failure is
    // only logged.
    std::function<void(std::int64_t, Error)> on_request_failed;

    // The connection ends: the reader gets `why` (an end without error when none) and every transfer stops.
    void end(std::optional<Error> why)
    {
        {
            std::lock_guard lock(mutex);
            // Only the first call goes on. Later calls neither stop anything again nor queue a
            // second last item.
            if (ended)
                return;
            ended = true;
        }
        // Every request's stop source is a child of stop_all, so this halts exchanges, resumes and
        // the server stream at once.
        stop_all.request_stop();
        // Without an error, the reader gets an empty optional, which receive passes on as the end
        // of the stream.
        auto last = why ? Inbound(fail(std::move(*why))) : Inbound(std::optional<std::string>());
        (void)inbox.try_send(std::move(last));
    }

    bool has_ended()
    {
        std::lock_guard lock(mutex);
        return ended;
    }

    // Hands one message to the reader. Returns whether it answers `awaited`.
    bool deliver(std::string message, std::optional<std::int64_t> awaited)
    {
        bool answers = false;
        // Only a well-formed object is inspected. Any other text is still queued as it is, for the
        // reader to judge.
        if (auto parsed = core::parse_strict_json(message); parsed && parsed->is_object()) {
            const auto& id = (*parsed)["id"];
            // An answer has a result or an error and no method, so a server request that reuses a
            // client id is not taken for the awaited answer.
            const bool is_answer
                = !parsed->contains("method") && (parsed->contains("result") || parsed->contains("error"));
            if (is_answer && id.is_number_integer()) {
                const auto number = id.get<std::int64_t>();
                answers = awaited && *awaited == number;
                std::lock_guard lock(mutex);
                // Only the initialize answer sets the version. A protocolVersion of "2025-06-18"
                // there turns on the version header in make_request.
                if (initialize_id && *initialize_id == number) {
                    const auto& version = (*parsed)["result"]["protocolVersion"];
                    if (version.is_string())
                        protocol_version = version.get<std::string>();
                }
            }
        }
        // Any refusal other than Closed, such as an inbox already 65536 messages behind, ends the
        // whole connection. A Closed channel means the reader is gone, and the message is dropped.
        if (auto queued = inbox.try_send(Inbound(std::optional<std::string>(std::move(message)))); !queued) {
            if (queued.error().kind() != ErrorKind::Closed)
                end(Error(ErrorKind::Io, "the server sent more messages than the client could take"));
        }
        return answers;
    }

    void request_failed(std::int64_t id, Error why)
    {
        std::function<void(std::int64_t, Error)> handler;
        {
            std::lock_guard lock(mutex);
            // The exchange is removed before the handler runs, so a later cancellation of this id
            // finds nothing to stop.
            exchanges.erase(id);
            handler = on_request_failed;
        }
        if (handler)
            handler(id, std::move(why));
        else
            log::debug(kLogTarget, "request {} failed: {}", id, why.text());
    }

    // A failure status of the server, as an error; ends the connection when it means the session is gone.
    Error refusal(const ResponseReader& reader, bool carried_session)
    {
        // A 404 means a lost session only when the request carried a session id. It then ends the
        // connection as well as failing the request.
        if (reader.status == 404 && carried_session) {
            Error gone(ErrorKind::Closed, "the server no longer knows the session (HTTP 404)");
            end(gone);
            return gone;
        }
        if (reader.status == 401 || reader.status == 403) {
            // The WWW-Authenticate value is passed as an empty string when the header is absent.
            auto challenge = header_of(reader.headers, "WWW-Authenticate").value_or("");
            if (spec.on_refused)
                spec.on_refused(reader.status, challenge);
            return Error::message("the server refused the authorization (" + status_text(reader.status) + ")");
        }
        std::string text = "the server answered " + status_text(reader.status);
        // Only a body of another type is quoted, cut to its first 200 bytes.
        if (!reader.text.empty() && reader.body == ResponseReader::Body::Other)
            text += ": " + reader.text.substr(0, 200);
        return Error::message(std::move(text));
    }

    // The headers every request carries; `accept` is the Accept value.
    core::Task<Result<core::HttpRequest>> make_request(std::string method, std::string_view accept)
    {
        core::HttpRequest request;
        request.method = std::move(method);
        request.url = spec.url;
        // The client's own headers are gathered apart, so that configured headers of the same name
        // give way to them.
        std::vector<core::HttpHeader> own;
        own.push_back({ "Accept", std::string(accept) });
        if (request.method == "POST")
            own.push_back({ "Content-Type", "application/json" });
        {
            std::lock_guard lock(mutex);
            if (session_id)
                own.push_back({ "Mcp-Session-Id", *session_id });
            // Versions are compared as text, so "2025-03-26" sorts before "2025-06-18" and gets no
            // version header.
            if (!protocol_version.empty() && protocol_version >= kVersionHeaderSince)
                own.push_back({ "MCP-Protocol-Version", protocol_version });
        }
        // The callback is awaited on every request, so each request carries whatever it returns at
        // that moment. Its error fails the request; an empty value sends no Authorization header.
        if (spec.authorization) {
            auto value = co_await spec.authorization();
            auto authorization = CO_TRY(value);
            if (authorization)
                own.push_back({ "Authorization", std::move(*authorization) });
        }
        for (const auto& header : spec.headers) {
            const bool replaced = std::any_of(own.begin(), own.end(),
                [&](const core::HttpHeader& mine) { return equals_ignoring_case(mine.name, header.name); });
            // A configured Authorization header is dropped whenever a callback exists, even when
            // the callback yields none this time.
            if (!replaced && !(spec.authorization && equals_ignoring_case(header.name, "Authorization")))
                request.headers.push_back(header);
        }
        request.headers.insert(request.headers.end(), own.begin(), own.end());
        // The request stops with the connection. exchange replaces this with its own child source,
        // which can also be stopped alone.
        request.stop = stop_all.child();
        co_return request;
    }

    // Wires `request` to `reader`: JSON and other bodies are collected (up to the cap), event streams parsed as
    // they arrive and their messages delivered at once. Stops reading once the answer to `awaited` came.
    void read_into(
        core::HttpRequest& request, ResponseReader& reader, std::optional<std::int64_t> awaited, bool take_session_id)
    {
        // The callbacks hold self, but hold reader by reference. Each caller keeps its reader
        // local and awaits the transfer, so the reader outlives the callbacks' use.
        auto self = shared_from_this();
        request.on_response_start = [self, &reader, take_session_id](long status, const auto& headers) {
            reader.status = status;
            reader.headers = headers;
            auto type = header_of(headers, "Content-Type").value_or("");
            // The type is matched by prefix, so "text/event-stream; charset=utf-8" counts as a
            // stream.
            if (status >= 200 && status < 300 && starts_with_ignoring_case(type, "text/event-stream"))
                reader.body = ResponseReader::Body::Events;
            else if (status >= 200 && status < 300 && starts_with_ignoring_case(type, "application/json"))
                reader.body = ResponseReader::Body::Json;
            else
                reader.body = ResponseReader::Body::Other;
            // Only a 2xx answer to the handshake may set the session id. A malformed id makes this
            // callback return false.
            if (take_session_id && status >= 200 && status < 300)
                return self->take_session_id(headers, reader);
            return true;
        };
        request.on_body_chunk = [self, &reader, awaited](std::string_view chunk) {
            if (reader.body != ResponseReader::Body::Events) {
                // With a cap of 1000, 990 bytes held and a chunk of 20, a JSON answer fails and
                // stops the transfer. Any other body just stops collecting and keeps its start for
                // the error text.
                if (reader.text.size() + chunk.size() > reader.cap) {
                    if (reader.body == ResponseReader::Body::Json)
                        reader.failure = Error::message(
                            "the server's answer is larger than " + std::to_string(reader.cap) + " bytes");
                    return reader.body != ResponseReader::Body::Json;
                }
                reader.text.append(chunk);
                return true;
            }
            std::vector<StreamEvent> events;
            auto fed = reader.parser.feed(chunk, events);
            for (auto& event : events) {
                // Priming events carry an id and no message.
                if (event.type != "message" || event.data.find_first_not_of(" \t\r\n") == std::string::npos)
                    continue;
                ++reader.events;
                // Every event of the chunk is delivered even after the answer came; done only
                // stops the transfer once the chunk is through.
                if (self->deliver(std::move(event.data), awaited))
                    reader.done = true;
            }
            // Events completed before the parser's error were already delivered above.
            if (!fed) {
                reader.failure = std::move(fed.error());
                return false;
            }
            return !reader.done;
        };
    }

    // Keeps the session id of the handshake's answer. An id that is not visible ASCII ends the connection.
    bool take_session_id(const std::vector<core::HttpHeader>& headers, ResponseReader& reader)
    {
        auto id = header_of(headers, "Mcp-Session-Id");
        // Without the header the server keeps no session, and the request goes on.
        if (!id)
            return true;
        if (!is_valid_session_id(*id)) {
            reader.failure = Error::message("the server gave a session id that is not visible ASCII");
            return false;
        }
        std::lock_guard lock(mutex);
        session_id = *id;
        return true;
    }

    std::chrono::milliseconds retry_of(const ResponseReader& reader) const
    {
        return std::min(reader.parser.retry().value_or(kDefaultRetry), kLongestRetry);
    }

    bool carries_session()
    {
        std::lock_guard lock(mutex);
        return session_id.has_value();
    }

    // One request of the client: POST it, deliver what comes back, resume a broken stream. Ends by delivering
    // the answer, by reporting the request failed, or quietly when the request was stopped.
    static core::Task<void> exchange(std::shared_ptr<HttpShared> self, std::int64_t id, std::string body,
        core::HttpStopSource stop, bool is_initialize)
    {
        auto made = co_await self->make_request("POST", "application/json, text/event-stream");
        if (!made) {
            self->request_failed(id, std::move(made.error()));
            co_return;
        }
        core::HttpRequest request = std::move(*made);
        request.body = std::move(body);
        request.stop = stop;
        // This is read from the headers actually sent, so a 404 is judged by what this very
        // request carried.
        const bool carried_session = request.headers.end()
            != std::find_if(request.headers.begin(), request.headers.end(),
                [](const auto& h) { return h.name == "Mcp-Session-Id"; });
        // The reader lives in this coroutine frame across both awaits, as read_into's by-reference
        // captures and finish_exchange need.
        ResponseReader reader(self->spec.message_cap);
        self->read_into(request, reader, id, is_initialize);
        auto sent = co_await core::send_cancellable(self->client, std::move(request));
        co_await self->finish_exchange(id, std::move(sent), reader, stop, carried_session, is_initialize);
    }

    core::Task<void> finish_exchange(std::int64_t id, Result<core::HttpResponse> sent, ResponseReader& reader,
        core::HttpStopSource stop, bool carried_session, bool is_initialize)
    {
        // A stopped exchange, whether cancelled or ended with the connection, finishes quietly,
        // even when a callback recorded an error.
        if (stop.stop_requested() || has_ended()) {
            forget(id);
            co_return;
        }
        if (reader.failure) {
            request_failed(id, std::move(*reader.failure));
            co_return;
        }
        if (reader.done) {
            forget(id);
            co_return;
        }
        if (sent) {
            // When no header callback ran (body still None), the status and headers come from the
            // finished response, and for initialize the session id is taken here too.
            if (reader.body == ResponseReader::Body::None) {
                reader.status = sent->status;
                reader.headers = sent->headers;
                if (is_initialize && sent->status >= 200 && sent->status < 300)
                    take_session_id(sent->headers, reader);
            }
            // The server accepted the request, and the answer comes on its own stream.
            if (reader.status == 202) {
                // The answer comes on the server's own stream.
                forget(id);
                co_return;
            }
            if (reader.status < 200 || reader.status >= 300) {
                request_failed(id, refusal(reader, carried_session));
                co_return;
            }
            if (reader.body == ResponseReader::Body::Json) {
                // A JSON body is delivered even when it does not answer this request; the request
                // then fails as well.
                if (!deliver(std::move(reader.text), id))
                    request_failed(id, Error::message("the server's JSON answer does not answer the request"));
                else
                    forget(id);
                co_return;
            }
            if (reader.body != ResponseReader::Body::Events) {
                request_failed(id, Error::message("the server answered with neither JSON nor an event stream"));
                co_return;
            }
        }
        // An event stream that ended, or broke off, before the answer: resume it when its events had ids.
        std::string last_id = reader.parser.last_event_id();
        auto retry = retry_of(reader);
        // Without any event id there is nothing to resume from.
        if (last_id.empty()) {
            auto why = sent ? std::string("the server ended the answer's event stream without the answer")
                            : "the answer's event stream broke off: " + sent.error().text();
            request_failed(id, Error(ErrorKind::Io, std::move(why)));
            co_return;
        }
        // Up to three GETs, each after the retry delay. A GET that delivered any event resets the
        // count (to -1, then 0 after the increment), so only three fruitless GETs in a row give
        // up.
        for (int attempt = 0; attempt < kResumeAttempts; ++attempt) {
            co_await core::sleep_for(retry);
            if (stop.stop_requested() || has_ended()) {
                forget(id);
                co_return;
            }
            auto made = co_await make_request("GET", "text/event-stream");
            if (!made) {
                request_failed(id, std::move(made.error()));
                co_return;
            }
            core::HttpRequest resume = std::move(*made);
            resume.headers.push_back({ "Last-Event-ID", last_id });
            resume.stop = stop;
            ResponseReader again(spec.message_cap);
            // The awaited id still ends the resumed stream at its answer, but the session id is
            // not taken again.
            read_into(resume, again, id, false);
            auto resumed = co_await core::send_cancellable(client, std::move(resume));
            if (stop.stop_requested() || has_ended()) {
                forget(id);
                co_return;
            }
            if (again.failure) {
                request_failed(id, std::move(*again.failure));
                co_return;
            }
            if (again.done) {
                forget(id);
                co_return;
            }
            if (resumed && again.body == ResponseReader::Body::None)
                again.status = resumed->status;
            // A failed send is not fatal here: it uses up one attempt, like an empty stream. A
            // refusing status fails the request.
            if (resumed && (again.status < 200 || again.status >= 300)) {
                request_failed(id, refusal(again, carried_session));
                co_return;
            }
            if (again.events > 0)
                attempt = -1; // progress: the attempts count again from here
            // The newest id and retry hint carry over to the next attempt.
            if (!again.parser.last_event_id().empty())
                last_id = again.parser.last_event_id();
            if (again.parser.retry())
                retry = retry_of(again);
        }
        request_failed(id, Error(ErrorKind::Io, "the answer's event stream could not be resumed"));
    }

    void forget(std::int64_t id)
    {
        std::lock_guard lock(mutex);
        exchanges.erase(id);
    }

    // The server's own event stream (a GET of the URL), reopened when it ends, given up when refused.
    static core::Task<void> server_stream(std::shared_ptr<HttpShared> self)
    {
        // The last id survives reopenings, so each GET resumes after the last event seen.
        std::string last_id;
        int idle_rounds = 0;
        while (!self->has_ended()) {
            auto made = co_await self->make_request("GET", "text/event-stream");
            // A failure to build the request, such as an authorization error, gives up this stream
            // but leaves the connection up.
            if (!made) {
                log::debug(kLogTarget, "no event stream of the server: {}", made.error().text());
                co_return;
            }
            core::HttpRequest request = std::move(*made);
            if (!last_id.empty())
                request.headers.push_back({ "Last-Event-ID", last_id });
            const bool carried_session = self->carries_session();
            ResponseReader reader(self->spec.message_cap);
            // With nothing awaited, every message is delivered and the stream is read until it
            // ends.
            self->read_into(request, reader, std::nullopt, false);
            auto sent = co_await core::send_cancellable(self->client, std::move(request));
            if (self->has_ended())
                co_return;
            if (sent && reader.body == ResponseReader::Body::None)
                reader.status = sent->status;
            // An error inside the stream, such as an overlong line, ends the whole connection.
            if (reader.failure) {
                self->end(std::move(*reader.failure));
                co_return;
            }
            // Only 200 counts as a stream. A 404 with a session goes through refusal, which ends
            // the connection, and any other status gives up quietly. A failed send falls through
            // and counts as an idle round.
            if (sent && reader.status != 200) {
                if (reader.status == 404 && carried_session) {
                    self->refusal(reader, true);
                    co_return;
                }
                // A server without a stream of its own (405) or refusing it otherwise: nothing to read there.
                log::debug(kLogTarget, "the server keeps no event stream of its own ({})", status_text(reader.status));
                co_return;
            }
            if (!reader.parser.last_event_id().empty())
                last_id = reader.parser.last_event_id();
            // Three rounds in a row that delivered no event end this task, while any event resets
            // the count to 0.
            idle_rounds = reader.events > 0 ? 0 : idle_rounds + 1;
            if (idle_rounds >= kResumeAttempts) {
                log::debug(kLogTarget, "gave up the server's event stream after {} empty rounds", idle_rounds);
                co_return;
            }
            co_await core::sleep_for(self->retry_of(reader));
        }
    }

    // Posts a notification or an answer of the client and checks that the server took it.
    core::Task<Result<void>> post_message(std::string body)
    {
        auto made = co_await make_request("POST", "application/json, text/event-stream");
        core::HttpRequest request = CO_TRY(made);
        request.body = std::move(body);
        // Only these posts carry a timeout; the exchanges and streams run until they end or are
        // stopped.
        request.timeout = spec.post_timeout;
        const bool carried_session = carries_session();
        auto sent = co_await core::send_cancellable(client, std::move(request));
        if (!sent) {
            // After end(), the stop aborts the send, so that case is reported as Closed rather
            // than Io.
            if (has_ended())
                co_return fail(Error(ErrorKind::Closed, "the connection to the server is closed"));
            co_return fail(Error(ErrorKind::Io, "could not reach the server: " + sent.error().text()));
        }
        if (sent->status >= 200 && sent->status < 300)
            co_return Result<void> {};
        // A cap of 0 is enough: this reader only carries the status, headers and full body into
        // refusal, which quotes at most 200 bytes, and its parser is never fed.
        ResponseReader reader(0);
        reader.status = sent->status;
        reader.headers = sent->headers;
        reader.body = ResponseReader::Body::Other;
        reader.text = sent->body;
        co_return fail(refusal(reader, carried_session));
    }

    static core::Task<void> delete_session(
        core::HttpClient client, std::string url, std::vector<core::HttpHeader> headers)
    {
        core::HttpRequest request;
        request.method = "DELETE";
        request.url = std::move(url);
        request.headers = std::move(headers);
        request.timeout = kDeleteTimeout;
        auto sent = co_await core::send_cancellable(std::move(client), std::move(request));
        // A 405 is not reported: the server does not let sessions be deleted.
        if (!sent)
            log::debug(kLogTarget, "could not end the session on the server: {}", sent.error().text());
        else if (sent->status >= 300 && sent->status != 405)
            log::debug(kLogTarget, "the server refused to end the session ({})", status_text(sent->status));
    }
};

class HttpTransport final : public Transport {
public:
    HttpTransport(std::shared_ptr<HttpShared> shared, core::ChannelReceiver<Inbound> inbox)
        : m_shared(std::move(shared))
        , m_inbox(std::move(inbox))
    {
    }

    // Closing on destruction ends the connection and, with a session, sends the DELETE.
    ~HttpTransport() override { close(); }

    void set_request_failure_handler(std::function<void(std::int64_t, Error)> handler) override
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->on_request_failed = std::move(handler);
    }

    core::Task<Result<void>> send(std::string message) override
    {
        auto shared = m_shared;
        // This also refuses once the shared side ended on its own, after a failure or a lost
        // session.
        if (m_closed.load() || shared->has_ended())
            co_return fail(Error(ErrorKind::Closed, "the connection to the server is closed"));
        auto parsed = core::parse_strict_json(message);
        if (!parsed || !parsed->is_object())
            co_return fail(Error(ErrorKind::Json, "not a JSON-RPC message"));
        const Json& json = *parsed;
        const auto method
            = json.contains("method") && json["method"].is_string() ? json["method"].get<std::string>() : std::string();
        // A message with a method and an id is a request: it gets an exchange task, and send
        // returns before any answer. Notifications, and the client's answers (no method), are
        // posted and awaited.
        if (!method.empty() && json.contains("id")) {
            if (!json["id"].is_number_integer())
                co_return fail(Error(ErrorKind::Json, "this client's request ids are integers"));
            const auto id = json["id"].get<std::int64_t>();
            const bool is_initialize = method == "initialize";
            // The stop source is recorded before the task starts, so a cancellation sent right
            // after it can find it.
            core::HttpStopSource stop = shared->stop_all.child();
            {
                std::lock_guard lock(shared->mutex);
                if (is_initialize)
                    shared->initialize_id = id;
                // A reused id replaces the earlier entry, so a later cancellation stops only the
                // newest exchange.
                shared->exchanges.insert_or_assign(id, stop);
            }
            core::spawn(HttpShared::exchange(shared, id, std::move(message), stop, is_initialize));
            co_return Result<void> {};
        }
        auto posted = co_await shared->post_message(std::move(message));
        CO_TRY(posted);
        if (method == "notifications/cancelled") {
            // The server was told; the stream of the abandoned answer is no longer read.
            const auto& request_id = json["params"]["requestId"];
            // Only the stream of the request is stopped; any failure of it then ends quietly in
            // finish_exchange.
            if (request_id.is_number_integer()) {
                std::lock_guard lock(shared->mutex);
                if (auto found = shared->exchanges.find(request_id.get<std::int64_t>());
                    found != shared->exchanges.end()) {
                    found->second.request_stop();
                    shared->exchanges.erase(found);
                }
            }
        } else if (method == "notifications/initialized") {
            bool start = false;
            {
                std::lock_guard lock(shared->mutex);
                // Only the first initialized notification starts the stream task.
                start = !std::exchange(shared->server_stream_started, true);
            }
            if (start)
                core::spawn(HttpShared::server_stream(shared));
        }
        co_return Result<void> {};
    }

    core::Task<Result<std::optional<std::string>>> receive() override
    {
        auto received = co_await m_inbox.recv();
        // A closed, drained channel reads as the end of the stream, just like end() without an
        // error.
        if (!received)
            co_return std::optional<std::string> {};
        co_return std::move(*received);
    }

    void close() noexcept override
    {
        // Only the first call goes on, so the destructor's call after an explicit close does
        // nothing.
        if (m_closed.exchange(true))
            return;
        // The session is read before end() runs, because the DELETE needs its id and version
        // afterwards.
        std::optional<std::string> session_id;
        std::string version;
        {
            std::lock_guard lock(m_shared->mutex);
            session_id = m_shared->session_id;
            version = m_shared->protocol_version;
        }
        m_shared->end(std::nullopt);
        if (!session_id)
            return;
        // Building the headers or spawning may throw; the try keeps close noexcept, and a failure
        // is only logged.
        try {
            std::vector<core::HttpHeader> headers;
            // The headers are built here rather than by make_request, whose requests stop with
            // stop_all, which end() has just fired.
            for (const auto& header : m_shared->spec.headers)
                headers.push_back(header);
            headers.push_back({ "Mcp-Session-Id", *session_id });
            if (!version.empty() && version >= kVersionHeaderSince)
                headers.push_back({ "MCP-Protocol-Version", version });
            core::spawn(closing_delete(m_shared, std::move(headers)));
        } catch (const std::exception& e) {
            log::debug(kLogTarget, "could not end the session on the server: {}", e.what());
        }
    }

private:
    // The DELETE carries the credentials of the connection too.
    static core::Task<void> closing_delete(std::shared_ptr<HttpShared> shared, std::vector<core::HttpHeader> headers)
    {
        // A value from the callback replaces any configured Authorization header. A failed or
        // empty callback leaves the configured headers as they are.
        if (shared->spec.authorization) {
            auto value = co_await shared->spec.authorization();
            if (value && *value) {
                std::erase_if(headers, [](const auto& h) { return equals_ignoring_case(h.name, "Authorization"); });
                headers.push_back({ "Authorization", std::move(**value) });
            }
        }
        co_await HttpShared::delete_session(shared->client, shared->spec.url, std::move(headers));
    }

    std::shared_ptr<HttpShared> m_shared;
    core::ChannelReceiver<Inbound> m_inbox;
    std::atomic<bool> m_closed { false };
};

} // namespace

Result<std::unique_ptr<Transport>> start_http_transport(core::HttpClient client, HttpServerSpec spec)
{
    if (!starts_with_ignoring_case(spec.url, "http://") && !starts_with_ignoring_case(spec.url, "https://"))
        return fail(Error::message("the server URL is not an http or https URL: " + spec.url));
    // The explicit length 5 keeps the NUL inside the set, because a bare literal would end at it.
    if (spec.url.find_first_of(std::string_view(" \r\n\t\0", 5)) != std::string::npos)
        return fail(Error::message("the server URL holds white space"));
    TRY(core::check_http_headers(spec.headers));
    // The channel holds up to 65536 messages. Nothing is sent to the server until the first send.
    auto [sender, receiver] = core::make_channel<Inbound>(kInboxCapacity);
    auto shared = std::make_shared<HttpShared>(std::move(client), std::move(spec), std::move(sender));
    return std::unique_ptr<Transport>(std::make_unique<HttpTransport>(std::move(shared), std::move(receiver)));
}

} // namespace zelvo::mcp
