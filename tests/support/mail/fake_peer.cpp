#include "support/mail/fake_peer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

namespace zelvo::mail::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

const TestCertificate& bridge_certificate()
{
    // Made on first use and shared by every test in the program; its subject names the loopback
    // address.
    static const auto certificate = make_test_certificate("IP:127.0.0.1");
    return certificate;
}

ConnectionSettings fake_peer_settings(
    std::uint16_t port, TlsMode security, Timing timing, std::string password, std::optional<std::string> expected_key)
{
    ConnectionSettings settings;
    settings.port = port;
    settings.security = security;
    settings.username = "user@example.com";
    settings.password = core::SecretBytes::copy_of(password);
    settings.expected_key_sha256 = std::move(expected_key);
    settings.timing = timing;
    return settings;
}

PeerConnection::PeerConnection(FakePeer& peer, tcp::socket& socket)
    : m_peer(peer)
    , m_socket(socket)
{
}

void PeerConnection::send(const std::string& bytes)
{
    // Once TLS has started, all traffic goes through it; bytes already buffered before start_tls
    // stay in m_buffer.
    if (m_tls)
        asio::write(*m_tls, asio::buffer(bytes));
    else
        asio::write(m_socket, asio::buffer(bytes));
}

std::string PeerConnection::read_line()
{
    for (;;) {
        // Only complete lines are returned, without the CRLF; the rest stays buffered. The
        // throwing read_some ends the script with an exception on end of file or error.
        if (auto end = m_buffer.find("\r\n"); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 2);
            m_peer.record(line);
            return line;
        }
        char chunk[4096];
        const std::size_t count
            = m_tls ? m_tls->read_some(asio::buffer(chunk)) : m_socket.read_some(asio::buffer(chunk));
        m_buffer.append(chunk, count);
    }
}

std::string PeerConnection::read_bytes(std::size_t count)
{
    // Shares the line buffer, so bytes already read with a line are used first. Example: count 5
    // with "abcdefg" buffered returns "abcde" and keeps "fg".
    while (m_buffer.size() < count) {
        char chunk[4096];
        const std::size_t read
            = m_tls ? m_tls->read_some(asio::buffer(chunk)) : m_socket.read_some(asio::buffer(chunk));
        m_buffer.append(chunk, read);
    }
    std::string bytes = m_buffer.substr(0, count);
    m_buffer.erase(0, count);
    m_peer.record(bytes);
    return bytes;
}

void PeerConnection::start_tls()
{
    // The TLS stream wraps the same socket; the handshake blocks until the client takes part.
    m_tls.emplace(m_socket, m_peer.m_tls_context);
    m_tls->handshake(ssl::stream_base::server);
}

void PeerConnection::hold()
{
    char chunk[4096];
    boost::system::error_code error;
    // Reads and discards until an error, such as the client closing or the destructor shutting the
    // socket down.
    while (!error)
        m_tls ? m_tls->read_some(asio::buffer(chunk), error) : m_socket.read_some(asio::buffer(chunk), error);
}

void PeerConnection::close()
{
    boost::system::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

FakePeer::FakePeer(Script script, TestCertificate certificate, bool tls_from_start)
    : m_script(std::move(script))
    , m_certificate(std::move(certificate))
    , m_tls_from_start(tls_from_start)
    , m_tls_context(ssl::context::tls_server)
    , m_acceptor(m_io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0))
    , m_socket(m_io)
{
    // The test certificate's PEM chain and key serve every TLS handshake of this peer.
    m_tls_context.use_certificate_chain(asio::buffer(m_certificate.certificate_pem));
    m_tls_context.use_private_key(asio::buffer(m_certificate.key_pem), ssl::context::pem);
    // The acceptor is already bound and listening, so the port is known before the thread starts.
    m_port = m_acceptor.local_endpoint().port();
    m_thread = std::thread([this] { run(); });
}

FakePeer::~FakePeer()
{
    // Unblocks an accept or a read the script still waits in.
    ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
    // A negative value means no connection has been accepted, so only the listening socket needs
    // waking.
    if (const int accepted = m_accepted.load(); accepted >= 0)
        ::shutdown(accepted, SHUT_RDWR);
    m_thread.join();
}

void FakePeer::run()
{
    try {
        m_acceptor.accept(m_socket);
        // Published before the script runs, so the destructor can wake a read the script blocks
        // in.
        m_accepted.store(m_socket.native_handle());
        PeerConnection connection(*this, m_socket);
        if (m_tls_from_start)
            connection.start_tls();
        m_script(connection);
    } catch (const std::exception& error) {
        // Catching the exception keeps the thread from ending the process; the reason is recorded
        // as a line instead.
        record(std::string("<peer ended: ") + error.what() + ">");
    }
}

void FakePeer::record(std::string line)
{
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
}

std::vector<std::string> FakePeer::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool FakePeer::saw_command(const std::string& word) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& line : m_lines) {
        const auto space = line.find(' ');
        const auto rest = space == std::string::npos ? line : line.substr(space + 1);
        // Matches word at the start of a line or right after its first space, so "EHLO x" matches
        // EHLO and a tagged "a1 LOGIN u p" matches LOGIN; it is a prefix match, so "LOG" matches
        // too.
        if (line.rfind(word, 0) == 0 || rest.rfind(word, 0) == 0)
            return true;
    }
    return false;
}

} // namespace zelvo::mail::test
