#pragma once
// A loopback peer that plays the mail bridge for one connection, scripted by the test: it accepts one client on
// 127.0.0.1 and runs the test's function on a thread of its own, with calls to send, read lines, start TLS or
// wait for the client to leave. Everything it read is kept for the test to look at.

#include "mail/connection_settings.h"
#include "support/mail/test_certificate.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace zelvo::mail::test {

// The certificate the fake peers present unless a case says otherwise: it names IP 127.0.0.1. Made once.
const TestCertificate& bridge_certificate();

// Deadlines for cases that wait for one to pass, and for cases that expect none to: a loaded machine must not
// turn a step that succeeds into a time-out.
inline constexpr Timing kShortDeadlines { std::chrono::milliseconds(200) };
inline constexpr Timing kPatientDeadlines { std::chrono::seconds(10) };

// Settings for a client of a fake peer: "user@example.com" with `password`.
ConnectionSettings fake_peer_settings(std::uint16_t port, TlsMode security, Timing timing,
    std::string password = "secret", std::optional<std::string> expected_key = std::nullopt);

class FakePeer;

// The accepted connection, as the script sees it. Every call throws when the connection fails (the script then
// ends; the peer records the reason).
class PeerConnection {
public:
    void send(const std::string& bytes);
    // One line without its CRLF (recorded in lines()).
    std::string read_line();
    // Exactly `count` bytes (recorded in lines() as one entry).
    std::string read_bytes(std::size_t count);
    // The server side of a TLS handshake with the peer's certificate; later calls go over TLS.
    void start_tls();
    // Waits until the client closes the connection (for a peer that stays silent).
    void hold();
    // Closes the connection now.
    void close();

private:
    friend class FakePeer;
    PeerConnection(FakePeer& peer, boost::asio::ip::tcp::socket& socket);
    FakePeer& m_peer;
    boost::asio::ip::tcp::socket& m_socket;
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> m_tls;
    std::string m_buffer;
};

class FakePeer {
public:
    using Script = std::function<void(PeerConnection&)>;

    // Listens at once; the script runs when a client connects. With `tls_from_start`, the handshake comes first.
    FakePeer(Script script, TestCertificate certificate, bool tls_from_start);
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    std::uint16_t port() const { return m_port; }

    // What the script read, in order; and whether it read a line starting with `prefix` (after the tag).
    std::vector<std::string> lines() const;
    bool saw_command(const std::string& word) const;

private:
    friend class PeerConnection;
    void record(std::string line);
    void run();

    Script m_script;
    TestCertificate m_certificate;
    bool m_tls_from_start;
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls_context;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::ip::tcp::socket m_socket;
    std::uint16_t m_port { 0 };
    std::atomic<int> m_accepted { -1 }; // the connection's descriptor once accepted
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::thread m_thread;
};

} // namespace zelvo::mail::test
