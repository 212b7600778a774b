#pragma once
// A real HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests: it records every request it reads and
// answers with responses the test scripts per path. Each connection is served on its own thread, so a request
// that is held open does not stop the others.
//
// Thread-safe: every member may be called from any thread while the server runs. The destructor stops the
// server: it wakes held requests, closes every connection and joins every thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelvo::test {

struct RecordedRequest {
    std::string method;
    std::string target; // as sent: origin form "/path?query", or absolute form when the client took us as a proxy
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    std::string body;

    // First header with this name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
    unsigned status { 200 };
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When not empty the body is sent with chunked transfer coding, one write per element, and `body` is ignored.
    std::vector<std::string> chunks;
    // Called on the connection's thread before chunk i (i >= 1) is written: lets a test hold the stream between
    // two chunks. It must return once the test is done with the request.
    std::function<void(std::size_t index)> before_chunk;
    // Reads the request, records it and never answers; the connection stays open until the server stops.
    bool never_answer { false };
};

class HttpServer {
public:
    // Binds 127.0.0.1 on a port the system picks and starts accepting. Throws when the socket cannot be set up.
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path = "") const;

    // Answers requests whose target, without its query, equals path (for a proxied request: the absolute URL
    // without its query). Replaces an earlier script of the same path. Unscripted paths get 404 "not found".
    void respond(std::string path, ScriptedResponse response);

    // Every request read so far, in the order they were read.
    std::vector<RecordedRequest> requests() const;

    // Blocks until at least `count` requests have been recorded or the deadline passes; returns whether they
    // have. The deadline is a safety net for a broken test, not a measure of speed.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

private:
    struct State;
    struct Connection;

    void accept_loop();
    void serve(Connection& connection);
    ScriptedResponse script_for(std::string_view target) const;

    std::unique_ptr<State> m_state;
    std::uint16_t m_port {};
    std::thread m_accept_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping { false };
    std::map<std::string, ScriptedResponse, std::less<>> m_scripts;
    std::vector<RecordedRequest> m_requests;
    std::list<Connection> m_connections;
};

} // namespace zelvo::test
