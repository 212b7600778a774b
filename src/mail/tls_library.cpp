/*
 * Binds OpenSSL at run time. One process-wide LazyLibrary names libssl, and each ZV_TLS_FORWARD
 * line defines a function with an OpenSSL name and signature that passes its arguments through
 * that library. load_tls_library lets a task start the load at a point where an error can still be
 * returned as a Result. The forwarders themselves are what the mail code, Boost.Asio's TLS stream
 * and OpenSSL's header macros end up calling.
 */
#include "mail/tls_library.h"

#include "core/lazy_library.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace zelvo::mail {

namespace {

// libssl's handle also finds libcrypto's functions: dlsym searches a library's dependencies too.
const core::LazyLibrary& tls_library()
{
    // A function-local static, built on its first use and only once even when several threads
    // reach it first together; every forwarder and load_tls_library share this one instance.
    static const core::LazyLibrary library("libssl.so.3", "OpenSSL");
    return library;
}

} // namespace

// Goes through the same shared instance the forwarders use, so a successful load here is the one
// they find later.
Result<void> load_tls_library()
{
    return tls_library().load();
}

} // namespace zelvo::mail

// The forwarders (core/lazy_library.h), in the declarations of OpenSSL's headers.
#define ZV_TLS_FORWARD(result, name, parameters, arguments)                                                            \
    ZV_LAZY_FORWARD(zelvo::mail::tls_library, result, name, parameters, arguments)

// Each entry gives the return type, the name, the typed parameter list and the argument list
// passed on. The signature must match OpenSSL's own declaration, because these definitions stand
// in for the library's symbols. CRYPTO_free serves OPENSSL_free, and BIO_ctrl, SSL_ctrl and
// SSL_CTX_ctrl serve the macros built on them, such as SSL_CTX_set_min_proto_version. Entries are
// kept in alphabetical order.
ZV_TLS_FORWARD(long, BIO_ctrl, (BIO * bio, int command, long number, void* pointer), (bio, command, number, pointer))
ZV_TLS_FORWARD(size_t, BIO_ctrl_pending, (BIO * bio), (bio))
ZV_TLS_FORWARD(int, BIO_free, (BIO * bio), (bio))
ZV_TLS_FORWARD(int, BIO_new_bio_pair, (BIO * *first, size_t first_size, BIO** second, size_t second_size),
    (first, first_size, second, second_size))
ZV_TLS_FORWARD(int, BIO_read, (BIO * bio, void* data, int length), (bio, data, length))
ZV_TLS_FORWARD(int, BIO_write, (BIO * bio, const void* data, int length), (bio, data, length))
ZV_TLS_FORWARD(void, CRYPTO_free, (void* pointer, const char* file, int line), (pointer, file, line))
ZV_TLS_FORWARD(void, ERR_clear_error, (void), ())
ZV_TLS_FORWARD(void, ERR_error_string_n, (unsigned long code, char* text, size_t size), (code, text, size))
ZV_TLS_FORWARD(unsigned long, ERR_get_error, (void), ())
ZV_TLS_FORWARD(const char*, ERR_lib_error_string, (unsigned long code), (code))
ZV_TLS_FORWARD(const char*, ERR_reason_error_string, (unsigned long code), (code))
ZV_TLS_FORWARD(long, SSL_CTX_ctrl, (SSL_CTX * context, int command, long number, void* pointer),
    (context, command, number, pointer))
ZV_TLS_FORWARD(void, SSL_CTX_free, (SSL_CTX * context), (context))
ZV_TLS_FORWARD(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * context), (context))
ZV_TLS_FORWARD(void*, SSL_CTX_get_ex_data, (const SSL_CTX* context, int index), (context, index))
ZV_TLS_FORWARD(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* context), (context))
ZV_TLS_FORWARD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))
ZV_TLS_FORWARD(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * context, void* data), (context, data))
ZV_TLS_FORWARD(int, SSL_CTX_set_ex_data, (SSL_CTX * context, int index, void* data), (context, index, data))
ZV_TLS_FORWARD(uint64_t, SSL_CTX_set_options, (SSL_CTX * context, uint64_t options), (context, options))
ZV_TLS_FORWARD(
    void, SSL_CTX_set_verify, (SSL_CTX * context, int mode, SSL_verify_cb callback), (context, mode, callback))
ZV_TLS_FORWARD(int, SSL_accept, (SSL * ssl), (ssl))
ZV_TLS_FORWARD(int, SSL_connect, (SSL * ssl), (ssl))
ZV_TLS_FORWARD(long, SSL_ctrl, (SSL * ssl, int command, long number, void* pointer), (ssl, command, number, pointer))
ZV_TLS_FORWARD(void, SSL_free, (SSL * ssl), (ssl))
ZV_TLS_FORWARD(X509*, SSL_get0_peer_certificate, (const SSL* ssl), (ssl))
ZV_TLS_FORWARD(int, SSL_get_error, (const SSL* ssl, int result), (ssl, result))
ZV_TLS_FORWARD(void*, SSL_get_ex_data, (const SSL* ssl, int index), (ssl, index))
ZV_TLS_FORWARD(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
ZV_TLS_FORWARD(int, SSL_get_shutdown, (const SSL* ssl), (ssl))
ZV_TLS_FORWARD(int, SSL_get_verify_mode, (const SSL* ssl), (ssl))
ZV_TLS_FORWARD(SSL*, SSL_new, (SSL_CTX * context), (context))
ZV_TLS_FORWARD(int, SSL_read, (SSL * ssl, void* data, int length), (ssl, data, length))
ZV_TLS_FORWARD(void, SSL_set_bio, (SSL * ssl, BIO* read, BIO* write), (ssl, read, write))
ZV_TLS_FORWARD(int, SSL_set_ex_data, (SSL * ssl, int index, void* data), (ssl, index, data))
ZV_TLS_FORWARD(void, SSL_set_verify, (SSL * ssl, int mode, SSL_verify_cb callback), (ssl, mode, callback))
ZV_TLS_FORWARD(int, SSL_write, (SSL * ssl, const void* data, int length), (ssl, data, length))
ZV_TLS_FORWARD(const SSL_METHOD*, TLS_client_method, (void), ())
ZV_TLS_FORWARD(const SSL_METHOD*, TLS_method, (void), ())
ZV_TLS_FORWARD(const SSL_METHOD*, TLS_server_method, (void), ())
ZV_TLS_FORWARD(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* store), (store))
ZV_TLS_FORWARD(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* store), (store))
ZV_TLS_FORWARD(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* store, int index), (store, index))
ZV_TLS_FORWARD(int, X509_check_ip_asc, (X509 * certificate, const char* address, unsigned int flags),
    (certificate, address, flags))
ZV_TLS_FORWARD(EVP_PKEY*, X509_get0_pubkey, (const X509* certificate), (certificate))
ZV_TLS_FORWARD(int, i2d_PUBKEY, (const EVP_PKEY* key, unsigned char** out), (key, out))
