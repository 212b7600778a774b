/*
 * Implements the bridge connection. connect opens a TCP socket to the fixed address, and handshake
 * lays a TLS stream over that same socket, held by reference, then records the digest of the
 * peer's key. All reading goes through m_buffer, which fill tops up from the TLS stream once it
 * exists and from the plain socket before that. Bytes that read_line fetched past a line end
 * therefore stay in the buffer for the next read_line or read_exact. The certificate callback
 * reaches the stream only while m_lifetime is alive.
 */
#include "mail/stream.h"

#include "core/crypto.h"
#include "mail/tls_library.h"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zelvo::mail {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Completions come back as tuples with the error code first instead of thrown exceptions, so each
// failure can become a Result.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Each fill reads at most this many bytes into a chunk held on the coroutine frame.
constexpr std::size_t kReadChunk = 16 * 1024;

// Takes the oldest queued OpenSSL error code, then clears the whole queue, so a later call does
// not report what is left over from this one.
std::string openssl_error_text()
{
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "unknown error";
    std::array<char, 256> text {};
    ERR_error_string_n(code, text.data(), text.size());
    ERR_clear_error();
    return text.data();
}

bool is_end_of_stream(const boost::system::error_code& error)
{
    // A peer that closes without a TLS close_notify ends the stream just as plainly for these protocols.
    return error == asio::error::eof || error == ssl::error::stream_truncated;
}

// Empty when there is no peer certificate, no key, or the DER encoding fails. i2d_PUBKEY allocates
// the DER buffer itself when given a null pointer, which is why the buffer is released with
// OPENSSL_free once it has been hashed.
std::string public_key_sha256(SSL* ssl)
{
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (!leaf)
        return {};
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    if (!key)
        return {};
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0)
        return {};
    std::string digest = core::sha256_hex(std::string_view(reinterpret_cast<const char*>(der), length));
    OPENSSL_free(der);
    return digest;
}

} // namespace

// OpenSSL is loaded first because every call below goes through the lazy forwarders. Each call
// makes a fresh context, and handshake keeps it alive as long as the TLS stream.
Result<std::shared_ptr<ssl::context>> make_bridge_tls_context()
{
    TRY(load_tls_library());
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    // Both bounds must be set; if either fails, the oldest queued library error is reported.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1
        || SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        return fail("could not initialize TLS protocol versions: " + openssl_error_text());
    // With peer verification on, the handshake calls the stream's verify callback for each
    // certificate, and that callback's answer decides.
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

BridgeStream::BridgeStream(tcp::socket socket)
    : m_socket(std::move(socket))
{
}

BridgeStream::~BridgeStream()
{
    // The certificate callback may only be reached while the TLS stream lives: end the lifetime first.
    m_lifetime.end();
    // Errors from closing are dropped because a destructor has nowhere to report them.
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

core::Task<Result<std::unique_ptr<BridgeStream>>> BridgeStream::connect(std::uint16_t port)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    const tcp::endpoint endpoint(asio::ip::make_address_v4(std::string(kBridgeAddress)), port);
    auto [error] = co_await socket.async_connect(endpoint, kAsTuple);
    if (error)
        co_return fail(error.message());
    // Turning off Nagle's algorithm lets each short command line leave at once.
    socket.set_option(tcp::no_delay(true), error);
    co_return std::unique_ptr<BridgeStream>(new BridgeStream(std::move(socket)));
}

bool BridgeStream::verify_certificate(bool preverified, ssl::verify_context& context)
{
    (void)preverified; // the chain and validity period are not examined
    X509_STORE_CTX* store = context.native_handle();
    if (X509_STORE_CTX_get_error_depth(store) > 0)
        return true;
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    const bool names_bridge = leaf && X509_check_ip_asc(leaf, std::string(kBridgeAddress).c_str(), 0) == 1;
    if (!names_bridge)
        m_certificate_refused = true;
    return names_bridge;
}

// The TLS stream wraps m_socket by reference, and the context is stored first so that it outlives
// the stream. The callback captures a lifetime handle: once the destructor has ended m_lifetime, a
// late callback runs nothing and leaves accepted false, which refuses the certificate.
core::Task<Result<void>> BridgeStream::handshake(std::shared_ptr<ssl::context> context)
{
    m_context = std::move(context);
    m_tls.emplace(m_socket, *m_context);
    // Reset for each handshake so that a refusal from an earlier attempt cannot mislabel this
    // one's failure.
    m_certificate_refused = false;
    m_tls->set_verify_callback([alive = m_lifetime.handle(), this](bool preverified, ssl::verify_context& ctx) {
        bool accepted = false;
        alive.run([&] { accepted = verify_certificate(preverified, ctx); });
        return accepted;
    });
    auto [error] = co_await m_tls->async_handshake(ssl::stream_base::client, kAsTuple);
    if (error) {
        if (m_certificate_refused)
            co_return fail("the certificate does not name " + std::string(kBridgeAddress));
        co_return fail(error.message());
    }
    // Computed once here; callers compare it with their pin.
    m_key_sha256 = public_key_sha256(m_tls->native_handle());
    co_return Result<void> {};
}

// Buffered bytes count first. Otherwise the socket is asked how much it can read without blocking,
// and an error from that query counts as nothing pending.
bool BridgeStream::has_unread_input() const
{
    if (!m_buffer.empty())
        return true;
    boost::system::error_code error;
    return m_socket.available(error) > 0 && !error;
}

// A read that returns bytes together with an error keeps the bytes. End of stream, with or without
// close_notify, becomes kind Closed so that read_line can tell a clean close from a failure.
core::Task<Result<void>> BridgeStream::fill()
{
    std::array<char, kReadChunk> chunk; // filled by the read
    boost::system::error_code error;
    std::size_t count = 0;
    if (m_tls)
        std::tie(error, count) = co_await m_tls->async_read_some(asio::buffer(chunk), kAsTuple);
    else
        std::tie(error, count) = co_await m_socket.async_read_some(asio::buffer(chunk), kAsTuple);
    if (error && count == 0) {
        if (is_end_of_stream(error))
            co_return fail(Error(ErrorKind::Closed, "the server closed the connection"));
        co_return fail(error.message());
    }
    m_buffer.append(chunk.data(), count);
    co_return Result<void> {};
}

// searched keeps the scan after each fill from re-examining bytes already known to hold no
// newline. The budget covers the line with its line end: with 10 bytes left, a 9-byte line plus
// its LF (10) passes and leaves 0, while a 10-byte line plus LF fails.
core::Task<Result<std::optional<std::string>>> BridgeStream::read_line(ReadBudget& budget)
{
    std::size_t searched = 0;
    for (;;) {
        if (const auto end = m_buffer.find('\n', searched); end != std::string::npos) {
            if (end + 1 > budget.remaining)
                co_return fail(std::string(kResponseTooLarge));
            budget.remaining -= end + 1;
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            co_return std::optional<std::string>(std::move(line));
        }
        searched = m_buffer.size();
        // A partial line that already fills the budget fails here, before another read.
        if (m_buffer.size() >= budget.remaining)
            co_return fail(std::string(kResponseTooLarge));
        // Whether a line had begun decides between nullopt (a close before any byte) and an error
        // (a close in mid-line).
        const bool started = !m_buffer.empty();
        auto filled = co_await fill();
        if (!filled) {
            if (filled.error().kind() == ErrorKind::Closed && !started)
                co_return std::optional<std::string>();
            co_return fail(filled.error());
        }
    }
}

// Calls fill until enough bytes are buffered, and any fill error, a close included, fails the
// read. Bytes beyond count stay buffered for the next read.
core::Task<Result<void>> BridgeStream::read_exact(std::size_t count, std::string& into)
{
    while (m_buffer.size() < count) {
        auto filled = co_await fill();
        CO_TRY(filled);
    }
    into.append(m_buffer, 0, count);
    m_buffer.erase(0, count);
    co_return Result<void> {};
}

// async_write keeps writing until every byte has gone or an error occurs, so a partial write is
// never returned as success.
core::Task<Result<void>> BridgeStream::write(std::string_view bytes)
{
    boost::system::error_code error;
    if (m_tls)
        std::tie(error, std::ignore) = co_await asio::async_write(*m_tls, asio::buffer(bytes), kAsTuple);
    else
        std::tie(error, std::ignore) = co_await asio::async_write(m_socket, asio::buffer(bytes), kAsTuple);
    if (error)
        co_return fail(error.message());
    co_return Result<void> {};
}

} // namespace zelvo::mail
