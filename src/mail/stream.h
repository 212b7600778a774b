#pragma once
// One connection to the mail bridge on 127.0.0.1: TCP first, then TLS, either from the first byte or after the
// protocol's STARTTLS, with a read buffer for the line-based protocols above it.
//
// Certificates: a handshake succeeds only when the leaf certificate names the IP address 127.0.0.1 among its
// subject alternative names. Chain, issuer, trust anchors and validity period are not examined: the bridge makes
// its own self-signed certificate. What keeps a stranger's certificate for 127.0.0.1 out is the public-key pin
// the caller compares with key_sha256() (see the IMAP and SMTP clients).
//
// Threads: a stream belongs to the one task that made it; every operation runs on that task's executor and may
// be cancelled (core::with_timeout cancels the operation it is suspended in). After a cancelled or failed
// operation the stream is in no defined protocol state and is only good for dropping. Dropping it closes the
// connection.

#include "core/lifetime.h"
#include "core/result.h"
#include "core/runtime.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace zelvo::mail {

// The only address the bridge is reached at.
inline constexpr std::string_view kBridgeAddress = "127.0.0.1";

// How a bridge port is secured: TLS from the first byte, or plain TCP upgraded by the protocol's STARTTLS.
enum class TlsMode { StartTls, Implicit };

// The error text of a reply that outgrew its limit.
inline constexpr std::string_view kResponseTooLarge = "response too large";

// The most one command's replies may hold (the greeting, an IMAP command's responses with their literals, an SMTP
// reply): beyond it the step fails with kResponseTooLarge.
inline constexpr std::size_t kReplyLimit = 64u * 1024u * 1024u;

// What a step may still receive; every byte read is taken from it.
struct ReadBudget {
    std::size_t remaining { kReplyLimit };
};

// A TLS client configuration for one connection: TLS 1.2 and 1.3 only, the peer's certificate checked as said
// above, no client certificate. Error: "could not initialize TLS protocol versions: {}" with the library's text.
Result<std::shared_ptr<boost::asio::ssl::context>> make_bridge_tls_context();

class BridgeStream {
public:
    // Opens a TCP connection to 127.0.0.1:`port` on the calling task's executor. Error: the socket's own text
    // (e.g. "Connection refused").
    static core::Task<Result<std::unique_ptr<BridgeStream>>> connect(std::uint16_t port);

    BridgeStream(const BridgeStream&) = delete;
    BridgeStream& operator=(const BridgeStream&) = delete;
    ~BridgeStream();

    // The TLS handshake over the connection (no server name is sent: the bridge is an address, and SNI carries
    // host names only). Error: "the certificate does not name 127.0.0.1" when the certificate check refused the
    // peer, else the TLS library's text.
    core::Task<Result<void>> handshake(std::shared_ptr<boost::asio::ssl::context> context);

    // After a handshake: the SHA-256 of the peer's public key (DER SubjectPublicKeyInfo), 64 lower-case
    // hexadecimal digits.
    const std::string& key_sha256() const { return m_key_sha256; }

    // Whether bytes have arrived that nobody has read yet (buffered here or waiting in the socket). A peer that
    // sends anything between accepting STARTTLS and the handshake is refused with this.
    bool has_unread_input() const;

    // One line without its line end (CRLF, or a bare LF), or nullopt when the peer closed the connection before
    // the line's first byte. A close in the middle of a line is the error "the server closed the connection".
    // Error kResponseTooLarge when the line would exceed `budget`.
    core::Task<Result<std::optional<std::string>>> read_line(ReadBudget& budget);

    // Exactly `count` bytes, appended to `into` (the caller has already taken `count` from its budget).
    core::Task<Result<void>> read_exact(std::size_t count, std::string& into);

    // Writes all of `bytes`.
    core::Task<Result<void>> write(std::string_view bytes);

private:
    explicit BridgeStream(boost::asio::ip::tcp::socket socket);

    core::Task<Result<void>> fill();
    bool verify_certificate(bool preverified, boost::asio::ssl::verify_context& context);

    boost::asio::ip::tcp::socket m_socket;
    std::shared_ptr<boost::asio::ssl::context> m_context;
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> m_tls;
    std::string m_buffer;
    std::string m_key_sha256;
    bool m_certificate_refused { false };
    // Last: the certificate callback reaches the stream only through it.
    core::Lifetime m_lifetime;
};

} // namespace zelvo::mail
