/*
 * Implements the test HTTP server. One accept thread takes connections and starts a thread per
 * connection. That thread parses requests with Beast, records them, copies the script for the path
 * and writes the response by hand, either as a fixed body or as chunks. Scripts, recorded
 * requests, the connection list and the stop flag all sit under m_mutex. m_changed is notified
 * when a request is recorded and when the server stops. The destructor shuts sockets down to wake
 * blocked threads, then joins the accept thread before the connection threads.
 */
#include "support/http_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zelvo::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct HttpServer::State {
    asio::io_context io;
    // Only blocking calls are made on the acceptor and sockets, so io is never run.
    tcp::acceptor acceptor { io };
};

struct HttpServer::Connection {
    explicit Connection(tcp::socket s)
        : socket(std::move(s))
        , fd(socket.native_handle())
    {
    }
    tcp::socket socket;
    // The descriptor stop() shuts down to wake the thread; -1 once the thread is done with the socket, so a
    // descriptor number the system has handed out again is never touched.
    int fd;
    std::thread thread;
};

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // Taking the bytes as unsigned char keeps tolower defined for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

std::string head_of(const ScriptedResponse& response, bool chunked, bool keep_alive)
{
    // Example: status 404 gives "HTTP/1.1 404 Not Found\r\n".
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " "
        + std::string(http::obsolete_reason(static_cast<http::status>(response.status))) + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    // The framing header is added after the scripted ones, so a scripted Content-Length or
    // Transfer-Encoding would be sent as well.
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += "\r\n";
    return head;
}

std::string hex(std::size_t value)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Digits are produced from the least significant end and inserted at the front; the do-while
    // yields "0" for zero. Example: 300 gives c, then 2, then 1, so "12c".
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return text;
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (const auto& [own, value] : headers) {
        if (equals_ignoring_case(own, name))
            return value;
    }
    return std::nullopt;
}

HttpServer::HttpServer()
    : m_state(std::make_unique<State>())
{
    auto& acceptor = m_state->acceptor;
    // Port 0 lets the system pick a free port, read back after bind.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    m_port = acceptor.local_endpoint().port();
    m_accept_thread = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock that accept_loop takes after accept returns, so no connection is
        // added once stopping has begun.
        m_stopping = true;
        // Shutting a socket down wakes a thread blocked in accept() or recv() on it.
        ::shutdown(m_state->acceptor.native_handle(), SHUT_RDWR);
        for (auto& connection : m_connections) {
            // -1 marks a connection whose thread already closed its socket; that number may belong
            // to something else now.
            if (connection.fd != -1)
                ::shutdown(connection.fd, SHUT_RDWR);
        }
    }
    // Wakes requests held by never_answer and any wait_for_requests caller.
    m_changed.notify_all();
    // The accept thread is the only one that adds connections, so once it has joined the list can
    // be walked without the lock.
    m_accept_thread.join();
    // No new connection appears once the accept thread has ended.
    for (auto& connection : m_connections)
        connection.thread.join();
}

std::string HttpServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void HttpServer::respond(std::string path, ScriptedResponse response)
{
    std::lock_guard lock(m_mutex);
    // Each request copies its script when it is read, so a replacement affects only later
    // requests.
    m_scripts.insert_or_assign(std::move(path), std::move(response));
}

std::vector<RecordedRequest> HttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, deadline, [&] { return m_requests.size() >= count; });
}

ScriptedResponse HttpServer::script_for(std::string_view target) const
{
    // With no '?', find returns npos and substr keeps the whole target. Example: "/a?b=1" looks up
    // "/a"; the map's std::less<> allows the lookup by string_view.
    const auto path = target.substr(0, target.find('?'));
    std::lock_guard lock(m_mutex);
    if (auto it = m_scripts.find(path); it != m_scripts.end())
        return it->second;
    ScriptedResponse missing;
    missing.status = 404;
    missing.body = "not found";
    return missing;
}

void HttpServer::accept_loop()
{
    for (;;) {
        tcp::socket socket(m_state->io);
        boost::system::error_code ec;
        m_state->acceptor.accept(socket, ec);
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        // A failed accept is retried; after shutdown the stop check above returns first.
        if (ec)
            continue;
        // std::list keeps each element's address fixed, so the thread can hold &connection while
        // later connections are added.
        auto& connection = m_connections.emplace_back(std::move(socket));
        connection.thread = std::thread([this, &connection] { serve(connection); });
    }
}

void HttpServer::serve(Connection& connection)
{
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // A larger body fails the read, which ends the connection without recording the request.
        parser.body_limit(64 * 1024 * 1024);
        // The buffer lives across iterations, so bytes of a pipelined next request that were read
        // early are kept.
        http::read(connection.socket, buffer, parser, ec);
        if (ec)
            break;
        const auto& message = parser.get();

        RecordedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = message.body();
        const bool keep_alive = message.keep_alive();
        auto response = script_for(request.target);
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(request));
        }
        // Notified after the lock is released.
        m_changed.notify_all();

        if (response.never_answer) {
            std::unique_lock lock(m_mutex);
            // Only the destructor's flag and notify end this wait; shutting the socket down does
            // not.
            m_changed.wait(lock, [&] { return m_stopping; });
            break;
        }

        const bool chunked = !response.chunks.empty();
        asio::write(connection.socket, asio::buffer(head_of(response, chunked, keep_alive)), ec);
        if (!chunked && !ec)
            asio::write(connection.socket, asio::buffer(response.body), ec);
        for (std::size_t i = 0; chunked && !ec && i < response.chunks.size(); ++i) {
            // Called without the lock, before each chunk after the first, including an empty chunk
            // that is then skipped.
            if (i > 0 && response.before_chunk)
                response.before_chunk(i);
            const auto& chunk = response.chunks[i];
            if (chunk.empty())
                continue; // an empty chunk would end the body early
            // Example: "hello" is framed as "5\r\nhello\r\n".
            const std::string framed = hex(chunk.size()) + "\r\n" + chunk + "\r\n";
            asio::write(connection.socket, asio::buffer(framed), ec);
        }
        if (chunked && !ec)
            asio::write(connection.socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
        // keep_alive follows the request: an HTTP/1.1 request keeps the connection unless it sent
        // Connection: close.
        if (ec || !keep_alive)
            break;
    }
    std::lock_guard lock(m_mutex);
    // Cleared under the lock before the close, so the destructor never shuts down a descriptor
    // number the system has handed out again.
    connection.fd = -1;
    connection.socket.close(ec);
}

} // namespace zelvo::test
