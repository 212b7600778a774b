#include "oauth/callback.h"

#include "core/crypto.h"
#include "core/log.h"
#include "core/url.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <list>

namespace zelvo::oauth {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogTarget = "zelvo_lib::oauth";
// How long a connection may take to send its request head; a browser sends it at once.
constexpr std::chrono::seconds kHeadDeadline { 10 };
// The connections one wait holds open at most; at the cap the oldest idle one is closed to make room. A browser
// opens a few; the cap keeps a local process that opens hundreds from using up the program's descriptors.
constexpr std::size_t kHeldConnectionCap = 32;
// The pause before the next accept when descriptors ran out and no connection of the wait could be closed.
constexpr std::chrono::milliseconds kAcceptPause { 100 };

// The product's mark, drawn inline so that the page needs nothing from the network.
constexpr std::string_view kLogo
    = R"svg(<div class="logo"><svg xmlns="http://www.w3.org/2000/svg" width="56" height="56" viewBox="0 0 56 56" aria-hidden="true"><defs><linearGradient id="zelvo-mark-fill" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#8266FF"/><stop offset="1" stop-color="#5A3AE6"/></linearGradient></defs><rect width="56" height="56" rx="14" fill="url(#zelvo-mark-fill)"/><path d="M15 18.5H34L15 37.5H34" fill="none" stroke="#FFFFFF" stroke-width="5.5" stroke-linecap="round" stroke-linejoin="round"/><circle cx="41.5" cy="37.5" r="2.75" fill="#FFFFFF" fill-opacity="0.75"/></svg></div>)svg";

constexpr std::string_view kCheckIcon
    = R"svg(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M20 6 9 17l-5-5"/></svg>)svg";
constexpr std::string_view kCrossIcon
    = R"svg(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M18 6 6 18M6 6l12 12"/></svg>)svg";

// Lines end with "\n" here and CR LF on the wire.
constexpr std::string_view kPageTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{PAGE_TITLE}}</title>
<style>
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; background: linear-gradient(160deg, #f5f3ff 0%, #eef2ff 50%, #f8fafc 100%); color: #111827; }
.card { background: #ffffff; border: 1px solid #e5e7eb; border-radius: 16px; box-shadow: 0 10px 30px rgba(17, 24, 39, 0.08); max-width: 400px; width: calc(100% - 48px); padding: 32px 28px; text-align: center; }
.logo { display: flex; justify-content: center; margin-bottom: 20px; }
.status { width: 48px; height: 48px; border-radius: 50%; display: flex; align-items: center; justify-content: center; margin: 0 auto 16px; }
.status svg { width: 24px; height: 24px; }
.status.success { color: #16a34a; background: #ecfdf3; }
.status.error { color: #dc2626; background: #fef2f2; }
h1 { font-size: 20px; margin: 0 0 8px; }
.message { margin: 0; color: #374151; }
.detail { margin: 12px 0 0; font-size: 13px; color: #6b7280; overflow-wrap: anywhere; }
hr { border: none; border-top: 1px solid #e5e7eb; margin: 24px 0 16px; }
.hint { margin: 0; font-size: 13px; color: #6b7280; }
</style>
</head>
<body>
<div class="card">
{{LOGO}}
<div class="status {{STATUS}}">{{ICON}}</div>
<h1>{{HEADING}}</h1>
<p class="message">{{MESSAGE}}</p>
{{DETAIL}}
<hr>
<p class="hint">You can close this tab and return to Zelvo.</p>
</div>
</body>
</html>
)html";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

std::string escape_html(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

Error cancelled()
{
    return Error(ErrorKind::Cancelled, "authentication cancelled");
}

} // namespace

std::map<std::string, std::string> parse_callback_query(std::string_view query)
{
    std::map<std::string, std::string> parameters;
    std::size_t at = 0;
    while (at <= query.size()) {
        auto end = query.find('&', at);
        if (end == std::string_view::npos)
            end = query.size();
        const auto piece = query.substr(at, end - at);
        at = end + 1;
        if (piece.empty())
            continue;
        const auto equals = piece.find('=');
        auto name = core::form_decode(piece.substr(0, equals));
        auto value = equals == std::string_view::npos ? std::string() : core::form_decode(piece.substr(equals + 1));
        if (name == "error" || name == "error_description" || name == "code" || name == "state" || name == "iss")
            parameters[std::move(name)] = std::move(value);
    }
    return parameters;
}

std::string render_callback_page(bool success, std::string_view error_description)
{
    std::string page;
    for (char c : kPageTemplate) {
        if (c == '\n')
            page += "\r\n";
        else
            page.push_back(c);
    }
    std::string detail;
    if (!success && !error_description.empty())
        detail = "<p class=\"detail\">" + escape_html(error_description) + "</p>";
    replace_all(page, "{{PAGE_TITLE}}", success ? "Connected — Zelvo" : "Authentication failed — Zelvo");
    replace_all(page, "{{LOGO}}", kLogo);
    replace_all(page, "{{STATUS}}", success ? "success" : "error");
    replace_all(page, "{{ICON}}", success ? kCheckIcon : kCrossIcon);
    replace_all(page, "{{HEADING}}", success ? "You're all set" : "Something went wrong");
    replace_all(page, "{{MESSAGE}}", success ? "Authentication was successful." : "We couldn't complete the sign-in.");
    replace_all(page, "{{DETAIL}}", detail);
    return page;
}

std::string loopback_redirect_uri(std::uint16_t port)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

struct CallbackListener::State {
    explicit State(tcp::acceptor acceptor, std::uint16_t port)
        : acceptor(std::move(acceptor))
        , port(port)
    {
    }
    tcp::acceptor acceptor;
    std::uint16_t port;
};

Result<CallbackListener> CallbackListener::bind(std::span<const std::uint16_t> ports)
{
    for (const auto port : ports) {
        tcp::acceptor acceptor(core::task_executor());
        boost::system::error_code error;
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor.open(endpoint.protocol(), error);
        // SO_REUSEADDR only lets a port in TIME_WAIT be taken again; a port someone listens on stays taken.
        if (!error)
            acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error)
            acceptor.bind(endpoint, error);
        if (error == asio::error::address_in_use)
            continue;
        if (!error)
            acceptor.listen(128, error);
        if (error)
            return fail(
                Error::message("failed to bind OAuth callback port " + std::to_string(port) + ": " + error.message()));
        return CallbackListener(std::make_shared<State>(std::move(acceptor), port));
    }
    std::string list;
    for (const auto port : ports)
        list += (list.empty() ? "" : ", ") + std::to_string(port);
    return fail(Error::message("OAuth callback ports [" + list + "] are all occupied"));
}

CallbackListener::CallbackListener(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

std::uint16_t CallbackListener::port() const
{
    return m_state->port;
}

namespace {

// One connection of a wait, held until its request is answered or its head deadline passes.
struct Connection {
    explicit Connection(tcp::socket socket)
        : stream(std::move(socket))
    {
    }
    beast::tcp_stream stream;
    bool answering { false }; // its head is read and its answer is being written
};

// One wait: everything in it runs on one strand, so its members need no lock.
struct Wait {
    Wait(asio::strand<core::TaskExecutor> strand, std::string state)
        : strand(strand)
        , state(std::move(state))
        , wake(strand)
    {
    }
    asio::strand<core::TaskExecutor> strand;
    std::string state;
    asio::steady_timer wake;
    std::optional<Result<OauthCallback>> outcome;
    // The open connections, oldest first; at most kHeldConnectionCap.
    std::list<std::shared_ptr<Connection>> held;

    void finish(Result<OauthCallback> result)
    {
        if (outcome)
            return;
        outcome.emplace(std::move(result));
        wake.cancel();
    }

    // Closes the oldest connection that is still waiting for its request head (its read then ends, and its task
    // with it); false when every held connection is being answered.
    bool close_oldest_idle()
    {
        auto idle = std::find_if(
            held.begin(), held.end(), [](const std::shared_ptr<Connection>& c) { return !c->answering; });
        if (idle == held.end())
            return false;
        boost::system::error_code ignored;
        (*idle)->stream.socket().close(ignored);
        held.erase(idle);
        return true;
    }

    void close_idle()
    {
        while (close_oldest_idle()) { }
    }

    void forget(const std::shared_ptr<Connection>& connection) { held.remove(connection); }
};

core::Task<void> respond(beast::tcp_stream& stream, http::status status, std::string page)
{
    http::response<http::string_body> response { status, 11 };
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set(http::field::connection, "close");
    response.body() = std::move(page);
    response.prepare_payload();
    boost::system::error_code error;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
    if (!error)
        stream.socket().shutdown(tcp::socket::shutdown_send, error);
}

core::Task<void> answer(std::shared_ptr<Wait> wait, std::shared_ptr<Connection> connection)
{
    auto& stream = connection->stream;
    beast::flat_buffer buffer(kCallbackHeadCap);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kCallbackHeadCap);
    parser.body_limit(0);
    stream.expires_after(kHeadDeadline);
    boost::system::error_code error;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (wait->outcome)
        co_return;
    connection->answering = true;
    if (error) {
        // An empty, cut off, oversized or malformed request: refused, and the wait goes on. A connection closed to
        // make room, or at the end of the wait, gets nothing.
        if (error != http::error::end_of_stream && error != asio::error::operation_aborted && stream.socket().is_open())
            co_await respond(stream, http::status::bad_request, render_callback_page(false));
        co_return;
    }
    const auto& request = parser.get();
    const std::string_view target = request.target();
    const auto question = target.find('?');
    const auto path = target.substr(0, question);
    auto parameters
        = parse_callback_query(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    auto state = parameters.find("state");
    if (request.method() != http::verb::get || path != "/callback" || state == parameters.end()
        || state->second != wait->state) {
        co_await respond(stream, http::status::bad_request, render_callback_page(false));
        co_return;
    }
    if (auto found = parameters.find("error"); found != parameters.end()) {
        auto description = parameters.count("error_description") ? parameters["error_description"] : std::string();
        wait->finish(fail(Error::message(found->second)));
        co_await respond(stream, http::status::ok, render_callback_page(false, description));
        co_return;
    }
    auto code = parameters.find("code");
    if (code == parameters.end() || code->second.empty()) {
        wait->finish(fail(Error::message("OAuth callback missing code")));
        co_await respond(stream, http::status::bad_request, render_callback_page(false));
        co_return;
    }
    OauthCallback callback { .code = code->second, .state = state->second, .iss = std::nullopt };
    if (auto iss = parameters.find("iss"); iss != parameters.end())
        callback.iss = iss->second;
    wait->finish(std::move(callback));
    co_await respond(stream, http::status::ok, render_callback_page(true));
}

// Serves one connection and lets go of it when done.
core::Task<void> serve(std::shared_ptr<Wait> wait, std::shared_ptr<Connection> connection)
{
    co_await answer(wait, connection);
    wait->forget(connection);
}

// Whether an accept failed for want of descriptors or kernel memory: a condition that passes (connections end,
// other parts of the program close files), not an end of the listener.
bool is_resource_shortage(const boost::system::error_code& error)
{
    return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system
        || error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

core::Task<void> accept_loop(std::shared_ptr<Wait> wait, std::shared_ptr<CallbackListener::State> listener)
{
    auto& acceptor = listener->acceptor;
    while (!wait->outcome) {
        boost::system::error_code error;
        auto socket = co_await acceptor.async_accept(wait->strand, asio::redirect_error(asio::use_awaitable, error));
        if (wait->outcome)
            co_return;
        if (error == asio::error::operation_aborted)
            co_return;
        if (error) {
            if (error == asio::error::would_block || error == asio::error::try_again
                || error == asio::error::connection_aborted)
                continue;
            if (is_resource_shortage(error)) {
                // The callback may be waiting behind the connection that could not be taken: make room by
                // closing the oldest idle connection and try again at once; with nothing of ours to close, pause.
                if (!wait->close_oldest_idle()) {
                    asio::steady_timer pause(wait->strand, kAcceptPause);
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
                }
                continue;
            }
            wait->finish(fail(Error(ErrorKind::Io, "the OAuth callback listener failed: " + error.message())));
            co_return;
        }
        if (wait->held.size() >= kHeldConnectionCap)
            wait->close_oldest_idle();
        auto connection = std::make_shared<Connection>(std::move(socket));
        wait->held.push_back(connection);
        asio::co_spawn(wait->strand, serve(wait, connection), asio::detached);
    }
}

core::Task<Result<OauthCallback>> run_wait(std::shared_ptr<CallbackListener::State> listener,
    std::shared_ptr<Wait> wait, std::chrono::steady_clock::duration deadline)
{
    wait->wake.expires_after(deadline);
    asio::co_spawn(wait->strand, accept_loop(wait, listener), asio::detached);
    boost::system::error_code error;
    co_await wait->wake.async_wait(asio::redirect_error(asio::use_awaitable, error));
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
    // The connection being answered finishes its page; the others get nothing.
    wait->close_idle();
    if (!wait->outcome)
        co_return fail(cancelled());
    co_return std::move(*wait->outcome);
}

} // namespace

core::Task<Result<OauthCallback>> CallbackListener::wait(
    std::string state, std::chrono::steady_clock::duration deadline)
{
    // The acceptor, the timers and every connection belong to one strand of their own for the whole wait, and so
    // does the wait itself.
    auto strand = asio::make_strand(core::task_executor());
    auto wait = std::make_shared<Wait>(strand, std::move(state));
    co_return co_await asio::co_spawn(strand, run_wait(m_state, std::move(wait), deadline), asio::use_awaitable);
}

Result<std::string> authorization_url_state(std::string_view authorization_url)
{
    const auto parsed = TRY(core::parse_absolute_url(authorization_url));
    for (auto& [name, value] : core::form_query_pairs(parsed)) {
        if (name == "state") {
            if (value.empty())
                break;
            return value;
        }
    }
    return fail(Error::message("OAuth authorization URL missing state"));
}

core::Task<Result<OauthCallback>> wait_for_deep_link_callback(
    OauthCallbackReceiver receiver, std::string state, std::chrono::steady_clock::duration deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            co_return fail(cancelled());
        auto received = co_await core::with_timeout(receiver.recv(), left);
        if (!received) {
            if (received.error().kind() == ErrorKind::Timeout)
                co_return fail(cancelled());
            if (received.error().kind() == ErrorKind::Message)
                continue; // fell behind: the oldest kept URL comes next
            co_return fail(std::move(received.error()));
        }
        std::map<std::string, std::string> parameters;
        for (auto& [name, value] : core::form_query_pairs(*received))
            parameters[name] = value;
        auto found = parameters.find("state");
        if (found == parameters.end() || found->second != state)
            continue;
        if (auto error = parameters.find("error"); error != parameters.end())
            co_return fail(Error::message(error->second));
        auto code = parameters.find("code");
        if (code == parameters.end() || code->second.empty())
            co_return fail(Error::message("OAuth callback missing code"));
        OauthCallback callback { .code = code->second, .state = state, .iss = std::nullopt };
        if (auto iss = parameters.find("iss"); iss != parameters.end())
            callback.iss = iss->second;
        co_return callback;
    }
}

} // namespace zelvo::oauth
