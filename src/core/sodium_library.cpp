/*
 * Exposes libsodium through a library that is loaded only when it is first needed. One
 * function-local LazyLibrary names the library, and load_sodium_library only asks it to load.
 * Below the namespace, each function the program calls is defined with its sodium.h signature
 * through ZV_LAZY_FORWARD, with sodium_library as the library it forwards to. Callers such as
 * SecretBytes can therefore call sodium_memzero and the rest as usual. They may call
 * load_sodium_library first to learn what is missing.
 */
#include "core/sodium_library.h"

#include "core/lazy_library.h"

#include <sodium.h>

namespace zelvo::core {

namespace {

// A function-local static is constructed once, on the first call, and C++ makes that first
// construction thread-safe, so any thread may reach the library first.
const LazyLibrary& sodium_library()
{
    static const LazyLibrary library("libsodium.so.23", "libsodium");
    return library;
}

} // namespace

// Hands back the LazyLibrary's own result, with its error unchanged.
Result<void> load_sodium_library()
{
    return sodium_library().load();
}

} // namespace zelvo::core

// The functions the program calls, in the declarations of sodium.h.
#define ZV_SODIUM_FORWARD(result, name, parameters, arguments)                                                         \
    ZV_LAZY_FORWARD(zelvo::core::sodium_library, result, name, parameters, arguments)

// Each parameter list must match the declaration in sodium.h exactly, or the macro defines a
// different function beside it. The argument list must name those same parameters in the same
// order.
ZV_SODIUM_FORWARD(int, sodium_init, (void), ())
ZV_SODIUM_FORWARD(void, sodium_memzero, (void* const pnt, const size_t len), (pnt, len))
ZV_SODIUM_FORWARD(int, sodium_memcmp, (const void* const b1_, const void* const b2_, size_t len), (b1_, b2_, len))
ZV_SODIUM_FORWARD(void, randombytes_buf, (void* const buf, const size_t size), (buf, size))
ZV_SODIUM_FORWARD(
    int, crypto_hash_sha256, (unsigned char* out, const unsigned char* in, unsigned long long inlen), (out, in, inlen))
ZV_SODIUM_FORWARD(int, sodium_base642bin,
    (unsigned char* const bin, const size_t bin_maxlen, const char* const b64, const size_t b64_len,
        const char* const ignore, size_t* const bin_len, const char** const b64_end, const int variant),
    (bin, bin_maxlen, b64, b64_len, ignore, bin_len, b64_end, variant))
ZV_SODIUM_FORWARD(char*, sodium_bin2base64,
    (char* const b64, const size_t b64_maxlen, const unsigned char* const bin, const size_t bin_len, const int variant),
    (b64, b64_maxlen, bin, bin_len, variant))
ZV_SODIUM_FORWARD(int, crypto_generichash_init,
    (crypto_generichash_state * state, const unsigned char* key, const size_t keylen, const size_t outlen),
    (state, key, keylen, outlen))
ZV_SODIUM_FORWARD(int, crypto_generichash_update,
    (crypto_generichash_state * state, const unsigned char* in, unsigned long long inlen), (state, in, inlen))
ZV_SODIUM_FORWARD(int, crypto_generichash_final,
    (crypto_generichash_state * state, unsigned char* out, const size_t outlen), (state, out, outlen))
ZV_SODIUM_FORWARD(int, crypto_sign_verify_detached,
    (const unsigned char* sig, const unsigned char* m, unsigned long long mlen, const unsigned char* pk),
    (sig, m, mlen, pk))
ZV_SODIUM_FORWARD(int, crypto_aead_xchacha20poly1305_ietf_encrypt,
    (unsigned char* c, unsigned long long* clen_p, const unsigned char* m, unsigned long long mlen,
        const unsigned char* ad, unsigned long long adlen, const unsigned char* nsec, const unsigned char* npub,
        const unsigned char* k),
    (c, clen_p, m, mlen, ad, adlen, nsec, npub, k))
ZV_SODIUM_FORWARD(int, crypto_aead_xchacha20poly1305_ietf_decrypt,
    (unsigned char* m, unsigned long long* mlen_p, unsigned char* nsec, const unsigned char* c, unsigned long long clen,
        const unsigned char* ad, unsigned long long adlen, const unsigned char* npub, const unsigned char* k),
    (m, mlen_p, nsec, c, clen, ad, adlen, npub, k))
