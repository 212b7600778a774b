/*
 * Runs one JSON-RPC session with a server over a Transport. A shared State owns the transport, the
 * table of requests waiting for answers and one deadline timer, and a read loop spawned at start
 * routes every incoming line to a waiting caller, the notification callback or a request handler.
 * send_request registers a slot, sends the request and waits on a oneshot that an answer, a
 * transport failure, the end of the session or the deadline timer fills, whichever comes first.
 * Session::start must finish the initialize handshake before a Session exists; list_tools and
 * call_tool build on requests and check the shape of their answers.
 */
#include "mcp/session.h"

#include "core/build_info.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "mcp/message.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace zelvo::mcp {

namespace {

using core::Json;

// 30000 ms gives "30s" and 1500 ms gives "1500ms".
std::string seconds_text(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + "s";
    return std::to_string(limit.count()) + "ms";
}

// A size as the limit texts write it: "16 MiB", or bytes when it is no whole number of MiB.
std::string size_text(std::size_t bytes)
{
    // 1572864 bytes (1.5 MiB) is written "1572864 bytes", and 1048576 bytes is written "1 MiB".
    constexpr std::size_t kMiB = 1024 * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The length of a value's compact JSON text (invalid UTF-8, which a parsed answer cannot hold, counted as
// replaced).
std::size_t compact_size(const Json& value)
{
    // An indent of -1 gives the text with no whitespace, and the replace handler keeps dump from
    // throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

} // namespace

bool is_transport_failure(const Error& error)
{
    // Only Io and Closed count as the transport failing; a Timeout, a shape error or a server
    // error does not.
    return error.kind() == ErrorKind::Io || error.kind() == ErrorKind::Closed;
}

// The session's shared core. The read loop and the spawned answer and cancellation tasks hold it
// strongly, while the transport's failure handler and the timer hold it weakly, so it lives until
// the read loop's receive returns and the last spawned task is done.
struct Session::State : std::enable_shared_from_this<Session::State> {
    using Clock = std::chrono::steady_clock;
    // What a waiting request gets: the server's answer (or why there is none), or nothing when its deadline
    // passed first.
    using Reply = std::optional<Result<Json>>;
    struct Waiting {
        core::OneshotSender<Reply> sender;
        Clock::time_point deadline;
    };

    std::unique_ptr<Transport> transport;
    SessionOptions options;

    std::mutex mutex; // guards the members below
    // Ids start at 1 and only grow, so none is reused within a session.
    std::int64_t next_id { 1 };
    // An entry leaves this table exactly once, taken by an answer, a failure, its deadline, the
    // end of the session or its caller; whoever takes it is the one that completes or drops its
    // sender.
    std::map<std::int64_t, Waiting> pending;
    std::optional<Error> ended; // why the session ended; none while it runs
    // One timer for the deadlines of all waiting requests, armed for the earliest of them (or a moment before
    // it: a request answered in time leaves it armed, and it then only looks and re-arms). A request whose
    // deadline comes after the armed time touches no timer, so a call costs no timer operation.
    boost::asio::steady_timer deadline_timer { core::task_executor() };
    Clock::time_point timer_armed_for { Clock::time_point::max() };

    // Ends the session once: closes the transport and fails every waiting request with `why`.
    void end(Error why)
    {
        // The waiting entries are moved out under the lock and completed after it is released, so
        // the callers' tasks resume without the mutex held.
        std::map<std::int64_t, Waiting> waiting;
        {
            std::lock_guard lock(mutex);
            // Close, the destructor, transport failures and the read loop can all reach this
            // point; only the first reason is kept.
            if (ended)
                return;
            ended = why;
            waiting.swap(pending);
            // The queued wait ends as aborted, and with timer_armed_for at max a later add_pending
            // does not re-arm the timer.
            deadline_timer.cancel();
            timer_armed_for = Clock::time_point::max();
        }
        transport->close();
        for (auto& [id, entry] : waiting)
            entry.sender.send(Reply(fail(why)));
    }

    // A request the transport could not get answered fails with the transport's reason.
    void fail_request(std::int64_t id, Error why)
    {
        std::optional<core::OneshotSender<Reply>> sender;
        {
            std::lock_guard lock(mutex);
            auto found = pending.find(id);
            // The answer, the deadline or the end of the session already took this request, so
            // there is nothing left to fail.
            if (found == pending.end())
                return;
            sender.emplace(std::move(found->second.sender));
            pending.erase(found);
        }
        sender->send(Reply(fail(std::move(why))));
    }

    // Registers a request that waits for its answer until `deadline`. Fails when the session has ended.
    Result<std::int64_t> add_pending(core::OneshotSender<Reply> sender, Clock::time_point deadline)
    {
        std::lock_guard lock(mutex);
        if (ended)
            return fail(*ended);
        const std::int64_t id = next_id++;
        pending.emplace(id, Waiting { std::move(sender), deadline });
        // With the timer armed for now+30s, a request due at now+10s re-arms it, while one due at
        // now+60s leaves it alone; a request without a deadline (time_point::max) never arms it.
        if (deadline < timer_armed_for)
            arm_deadline_timer(deadline);
        return id;
    }

    // Holding the mutex.
    void arm_deadline_timer(Clock::time_point at)
    {
        timer_armed_for = at;
        deadline_timer.expires_at(at); // a wait still queued ends as aborted and does nothing
        // The wait holds only a weak reference; an error here means the wait was aborted by a
        // re-arm or by end.
        deadline_timer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            if (error)
                return;
            if (auto self = weak.lock())
                self->on_deadline_timer();
        });
    }

    // The timer went off: every request whose deadline has passed stops waiting (its caller is told so), and
    // the timer is armed again for the earliest deadline left.
    void on_deadline_timer()
    {
        std::vector<core::OneshotSender<Reply>> expired;
        {
            std::lock_guard lock(mutex);
            const auto now = Clock::now();
            // A request answered in time leaves its wait armed: when it goes off, timer_armed_for
            // is at most now, so the table is scanned, nothing expires, and the timer is armed for
            // the earliest deadline left.
            if (timer_armed_for > now)
                return; // re-armed for later since this wait went off
            timer_armed_for = Clock::time_point::max();
            auto earliest = Clock::time_point::max();
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->second.deadline <= now) {
                    expired.push_back(std::move(it->second.sender));
                    it = pending.erase(it);
                } else {
                    earliest = std::min(earliest, it->second.deadline);
                    ++it;
                }
            }
            // With nothing left, timer_armed_for stays at max, so the next add_pending arms the
            // timer again.
            if (earliest != Clock::time_point::max())
                arm_deadline_timer(earliest);
        }
        for (auto& sender : expired)
            sender.send(Reply());
    }

    // The caller gave up, so an answer that still arrives is logged and dropped by on_answer.
    void forget(std::int64_t id)
    {
        std::lock_guard lock(mutex);
        pending.erase(id);
    }

    core::Task<Result<void>> send_json(const Json& message)
    {
        // Every message goes out as one compact JSON text; an encoding failure fails the send
        // without touching the transport.
        auto text = core::to_compact_json(message);
        if (!text)
            co_return fail(shape_error("the message could not be encoded: " + text.error().text()));
        co_return co_await transport->send(std::move(*text));
    }

    // The static task takes a shared_ptr so that State outlives the send, even when the
    // PendingRequest destructor or the Session is already gone.
    static core::Task<void> send_cancelled(std::shared_ptr<State> self, std::int64_t id, std::string reason)
    {
        Json message = { { "jsonrpc", "2.0" }, { "method", "notifications/cancelled" },
            { "params", { { "requestId", id }, { "reason", std::move(reason) } } } };
        auto sent = co_await self->send_json(message);
        if (!sent)
            log::debug(
                kLogTarget, "could not tell the server that request {} was cancelled: {}", id, sent.error().text());
    }

    static core::Task<void> answer(std::shared_ptr<State> self, Json id, Result<Json> result)
    {
        Json message = { { "jsonrpc", "2.0" }, { "id", std::move(id) } };
        if (result)
            message["result"] = std::move(*result);
        else
            message["error"] = { { "code", -32603 }, { "message", result.error().text() } };
        auto sent = co_await self->send_json(message);
        if (!sent)
            log::debug(kLogTarget, "could not answer a server request: {}", sent.error().text());
    }

    static core::Task<void> run_handler(std::shared_ptr<State> self, Json id, RequestHandler handler, Json params)
    {
        // The handler runs on a spawned task, so the read loop keeps reading while it works.
        auto result = co_await handler(std::move(params));
        co_await answer(std::move(self), std::move(id), std::move(result));
    }

    void on_answer(const Json& message)
    {
        const auto& id = message["id"];
        // This client's ids are always integers taken from next_id, so an answer with a string id
        // cannot match one.
        if (!id.is_number_integer()) {
            log::debug(kLogTarget, "dropped an answer with an id this client never sends");
            return;
        }
        std::optional<core::OneshotSender<Reply>> sender;
        {
            std::lock_guard lock(mutex);
            auto found = pending.find(id.get<std::int64_t>());
            if (found != pending.end()) {
                sender.emplace(std::move(found->second.sender));
                pending.erase(found);
            }
        }
        if (!sender) {
            log::debug(kLogTarget, "dropped an answer to request {}, which nobody waits for", id.dump());
            return;
        }
        // {"code":-32602,"message":"bad"} becomes "server error -32602: bad"; a code that is not
        // an integer shows as "?", and a missing message leaves an empty text.
        if (auto error = message.find("error"); error != message.end()) {
            std::string code = "?";
            std::string text;
            if (error->is_object()) {
                if (auto c = error->find("code"); c != error->end() && c->is_number_integer())
                    code = std::to_string(c->get<std::int64_t>());
                if (auto m = error->find("message"); m != error->end() && m->is_string())
                    text = m->get<std::string>();
            }
            sender->hand_over(Reply(fail(Error::message("server error " + code + ": " + text))));
            return;
        }
        // read_message accepts an answer only with a result or an error, so here the result is
        // present.
        sender->hand_over(Reply(message["result"]));
    }

    // Routes one message; an error ends the session.
    Result<void> route(const std::string& line)
    {
        // A line that is not a valid message fails route, and read_loop then ends the session with
        // its text.
        IncomingMessage message = TRY(read_message(line));
        switch (message.kind) {
        case IncomingMessage::Kind::Answer:
            on_answer(message.message);
            return {};
        case IncomingMessage::Kind::Notification:
            if (options.on_notification)
                options.on_notification(message.method, message.params);
            return {};
        case IncomingMessage::Kind::Request:
            break;
        }
        const auto& name = message.method;
        if (name == "ping") {
            // A ping is always answered with an empty object, even when a handler is registered
            // under that name.
            core::spawn(answer(shared_from_this(), message.id, Json::object()));
        } else if (auto handler = options.request_handlers.find(name); handler != options.request_handlers.end()) {
            core::spawn(run_handler(shared_from_this(), message.id, handler->second, std::move(message.params)));
        } else {
            Json refusal = { { "jsonrpc", "2.0" }, { "id", message.id },
                { "error", { { "code", -32601 }, { "message", "Method not found" } } } };
            // The values are passed as parameters instead of being captured, because the coroutine
            // frame keeps its parameters, while the captures die with the temporary lambda.
            core::spawn([](std::shared_ptr<State> self, Json refusal) -> core::Task<void> {
                auto sent = co_await self->send_json(refusal);
                if (!sent)
                    log::debug(kLogTarget, "could not refuse a server request: {}", sent.error().text());
            }(shared_from_this(), std::move(refusal)));
        }
        return {};
    }

    static core::Task<void> read_loop(std::shared_ptr<State> self)
    {
        for (;;) {
            auto received = co_await self->transport->receive();
            if (!received) {
                self->end(Error(ErrorKind::Closed, "the connection to the server failed: " + received.error().text()));
                co_return;
            }
            // An empty optional means the stream ended; after this line and after a failure, end
            // fails every waiting request.
            if (!*received) {
                self->end(Error(ErrorKind::Closed, "the server closed the connection"));
                co_return;
            }
            if (auto routed = self->route(**received); !routed) {
                log::warn(kLogTarget, "ending the session: {}", routed.error().text());
                self->end(Error(ErrorKind::Closed, routed.error().text()));
                co_return;
            }
        }
    }
};

namespace {

// Keeps a request's slot in the pending table for as long as its caller waits; when the caller stops waiting
// without an answer (deadline, or the awaiting task dropped) the slot goes and the server is told.
class PendingRequest {
public:
    // `cancellable` is false only for initialize.
    PendingRequest(std::shared_ptr<Session::State> state, std::int64_t id, bool cancellable)
        : m_state(std::move(state))
        , m_id(id)
        , m_cancellable(cancellable)
    {
    }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    ~PendingRequest()
    {
        // The answer or failure was delivered and its entry is already gone, so nothing is undone.
        if (m_settled)
            return;
        // A send that failed also ends here: m_reason is still unset, so the server, which never
        // saw the request, is not told.
        m_state->forget(m_id);
        if (m_cancellable && m_reason)
            core::spawn(Session::State::send_cancelled(m_state, m_id, *m_reason));
    }

    void settled() { m_settled = true; }
    void sent(std::string reason_if_abandoned) { m_reason = std::move(reason_if_abandoned); }

private:
    std::shared_ptr<Session::State> m_state;
    std::int64_t m_id;
    bool m_cancellable;
    bool m_settled { false };
    std::optional<std::string> m_reason; // set once the request went out
};

core::Task<Result<Json>> send_request(std::shared_ptr<Session::State> state, std::string method,
    std::optional<Json> params, std::chrono::milliseconds deadline)
{
    auto [sender, receiver] = core::make_oneshot<Session::State::Reply>();
    using Clock = Session::State::Clock;
    const auto now = Clock::now();
    // A deadline too far off for the clock means no deadline.
    const auto at = deadline < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
        ? now + deadline
        : Clock::time_point::max();
    auto added = state->add_pending(std::move(sender), at);
    const std::int64_t id = CO_TRY(added);
    // "initialize" is never cancelled: the server is shut down instead.
    PendingRequest slot(state, id, method != "initialize");
    Json message = { { "jsonrpc", "2.0" }, { "id", id }, { "method", method } };
    if (params)
        message["params"] = std::move(*params);
    auto sent = co_await state->send_json(message);
    // On a failed send the slot's destructor removes the entry, and no cancellation goes out.
    CO_TRY(sent);
    slot.sent("the client stopped waiting");
    // The deadline is the session's timer's business (see State), so the wait is on the answer alone.
    auto waited = co_await receiver.recv();
    if (!waited)
        co_return fail(Error(ErrorKind::Closed, waited.error().text()));
    if (!*waited) {
        // The reason is replaced so that the cancellation the slot's destructor sends names the
        // limit, for example "timed out after 30s"; the timer has already removed the entry.
        slot.sent("timed out after " + seconds_text(deadline));
        co_return fail(Error(ErrorKind::Timeout, method + ": no answer within " + seconds_text(deadline)));
    }
    // An answer or a failure delivered through the sender both settle the slot: the entry is gone,
    // and no cancellation is sent.
    slot.settled();
    co_return std::move(**waited);
}

Result<ServerDescription> read_initialize_result(const Json& result)
{
    if (!result.is_object())
        return fail(shape_error("the initialize answer is not an object"));
    auto version = result.find("protocolVersion");
    if (version == result.end() || !version->is_string())
        return fail(shape_error("the initialize answer has no protocol version"));
    auto text = version->get<std::string>();
    // The server may answer with another version than the one offered, but only one in
    // kSupportedProtocolVersions is accepted.
    if (std::find(std::begin(kSupportedProtocolVersions), std::end(kSupportedProtocolVersions), text)
        == std::end(kSupportedProtocolVersions))
        return fail(
            Error::message("the server speaks protocol version " + text + ", which this client does not support"));
    ServerDescription description;
    description.protocol_version = std::move(text);
    // Missing capabilities or serverInfo default to empty objects, but a present value of another
    // type is refused; an instructions value that is not a string is ignored.
    description.capabilities = result.value("capabilities", Json::object());
    description.server_info = result.value("serverInfo", Json::object());
    if (!description.capabilities.is_object() || !description.server_info.is_object())
        return fail(shape_error("the initialize answer's capabilities or serverInfo is not an object"));
    if (auto instructions = result.find("instructions"); instructions != result.end() && instructions->is_string())
        description.instructions = instructions->get<std::string>();
    return description;
}

core::Task<Result<ServerDescription>> handshake(std::shared_ptr<Session::State> state)
{
    // Offers kLatestProtocolVersion with no client capabilities; the server's answer decides the
    // version in use.
    Json params = { { "protocolVersion", kLatestProtocolVersion }, { "capabilities", Json::object() },
        { "clientInfo", { { "name", kClientName }, { "version", build::kVersion } } } };
    // The caller's deadline bounds the whole handshake; this one only keeps the request from waiting forever.
    auto answered = co_await send_request(state, "initialize", std::move(params), std::chrono::hours(24));
    const Json answer = CO_TRY(answered);
    ServerDescription description = CO_TRY(read_initialize_result(answer));
    // notifications/initialized goes out only after the answer passed read_initialize_result, so
    // an unsupported version fails without it.
    Json initialized = { { "jsonrpc", "2.0" }, { "method", "notifications/initialized" } };
    auto sent = co_await state->send_json(initialized);
    CO_TRY(sent);
    co_return description;
}

} // namespace

core::Task<Result<std::unique_ptr<Session>>> Session::start(
    std::unique_ptr<Transport> transport, SessionOptions options, std::chrono::milliseconds deadline)
{
    auto state = std::make_shared<State>();
    state->transport = std::move(transport);
    state->options = std::move(options);
    // The handler holds State weakly, so the transport does not keep it alive.
    state->transport->set_request_failure_handler([weak = std::weak_ptr<State>(state)](std::int64_t id, Error why) {
        auto self = weak.lock();
        if (!self)
            return;
        // A request that failed because the connection is over (the server forgot the session) ends the session
        // before its caller wakes, so the caller already sees it closed; the reader would learn it only later.
        if (why.kind() == ErrorKind::Closed)
            self->end(std::move(why));
        else
            self->fail_request(id, std::move(why));
    });
    // The read loop must run before the handshake, because the initialize answer arrives through
    // it.
    core::spawn(State::read_loop(state));
    auto described = co_await core::with_timeout(handshake(state), deadline);
    if (!described) {
        auto error = std::move(described.error());
        // Only a timeout of the whole handshake is given this text; other errors keep their own.
        if (error.kind() == ErrorKind::Timeout)
            error = Error(ErrorKind::Timeout, "no answer to initialize within " + seconds_text(deadline));
        // Ending the session closes the transport and fails an initialize that is still waiting.
        state->end(Error(ErrorKind::Closed, "the session did not start"));
        co_return fail(std::move(error));
    }
    std::unique_ptr<Session> session(new Session(std::move(state)));
    session->m_server = std::move(*described);
    co_return session;
}

Session::Session(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

Session::~Session()
{
    // Closing again after an explicit close does nothing, because end acts only once.
    close();
}

void Session::close() noexcept
{
    m_state->end(Error(ErrorKind::Closed, "the session is closed"));
}

bool Session::is_open() const
{
    std::lock_guard lock(m_state->mutex);
    return !m_state->ended.has_value();
}

core::Task<Result<Json>> Session::request(
    std::string method, std::optional<Json> params, std::chrono::milliseconds deadline)
{
    return send_request(m_state, std::move(method), std::move(params), deadline);
}

core::Task<Result<void>> Session::notify(std::string method, std::optional<Json> params)
{
    // A notification carries no id and waits for nothing; the result only says whether the
    // transport took it.
    Json message = { { "jsonrpc", "2.0" }, { "method", std::move(method) } };
    if (params)
        message["params"] = std::move(*params);
    co_return co_await m_state->send_json(message);
}

core::Task<Result<std::vector<Json>>> Session::list_tools(ListLimits limits)
{
    using namespace std::chrono;
    // All pages share one deadline, and each page gets what is left of it: with 10 s and a first
    // page that took 4 s, the second may wait about 6 s.
    const auto end = steady_clock::now() + limits.deadline;
    auto too_slow = [&] {
        return Error(
            ErrorKind::Timeout, "the server did not finish listing its tools within " + seconds_text(limits.deadline));
    };
    auto too_large = [&] {
        return Error::message("the server's tool definitions are larger than " + size_text(limits.max_bytes));
    };
    std::vector<Json> tools;
    std::set<std::string> cursors;
    std::optional<std::string> cursor;
    std::size_t bytes = 0;
    for (std::size_t pages = 1;; ++pages) {
        const auto left = duration_cast<milliseconds>(end - steady_clock::now());
        if (left <= milliseconds::zero())
            co_return fail(too_slow());
        std::optional<Json> params;
        if (cursor)
            params = Json { { "cursor", *cursor } };
        auto page = co_await send_request(m_state, "tools/list", std::move(params), left);
        if (!page) {
            // A page that timed out is reported against the overall limit, not its own share.
            if (page.error().kind() == ErrorKind::Timeout)
                co_return fail(too_slow());
            co_return fail(std::move(page.error()));
        }
        if (!page->is_object())
            co_return fail(shape_error("a tools/list answer is not an object"));
        auto listed = page->find("tools");
        if (listed == page->end() || !listed->is_array())
            co_return fail(shape_error("a tools/list answer has no tools array"));
        // tools.size() never exceeds max_tools, so the subtraction cannot wrap: with max_tools 100
        // and 90 tools kept, a page of 11 is refused.
        if (listed->size() > limits.max_tools - tools.size())
            co_return fail(Error::message("the server lists more than " + std::to_string(limits.max_tools) + " tools"));
        for (auto& tool : *listed) {
            // The byte count adds each tool's compact size and each cursor's length, against one
            // max_bytes limit.
            bytes += compact_size(tool);
            if (bytes > limits.max_bytes)
                co_return fail(too_large());
            tools.push_back(std::move(tool));
        }
        auto next = page->find("nextCursor");
        // A missing or null nextCursor ends the list, even on the last allowed page.
        if (next == page->end() || next->is_null())
            co_return tools;
        if (!next->is_string())
            co_return fail(shape_error("a tools/list answer has a cursor that is not a string"));
        // Pages are counted from 1: with max_pages 3, a third page that still names a cursor
        // fails.
        if (pages == limits.max_pages)
            co_return fail(Error::message(
                "the server's tool list goes on for more than " + std::to_string(limits.max_pages) + " pages"));
        cursor = next->get<std::string>();
        bytes += cursor->size();
        if (bytes > limits.max_bytes)
            co_return fail(too_large());
        // A cursor seen before would make the listing loop, so it is refused.
        if (!cursors.insert(*cursor).second)
            co_return fail(Error::message("the server repeated the tools/list cursor \"" + *cursor + "\""));
    }
}

core::Task<Result<Json>> Session::call_tool(std::string name, Json input, std::chrono::milliseconds deadline)
{
    Json params = { { "name", std::move(name) } };
    // Input that is not an object, such as null, sends no arguments at all.
    if (input.is_object())
        params["arguments"] = std::move(input);
    auto answered = co_await send_request(m_state, "tools/call", std::move(params), deadline);
    Json answer = CO_TRY(answered);
    if (!answer.is_object())
        co_return fail(shape_error("the tools/call answer is not an object"));
    auto content = answer.find("content");
    // Only the content array is checked; the rest of the answer is returned as the server sent it.
    if (content == answer.end() || !content->is_array())
        co_return fail(shape_error("the tools/call answer has no content array"));
    co_return answer;
}

} // namespace zelvo::mcp
