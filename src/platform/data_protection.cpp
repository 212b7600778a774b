/*
 * Encrypts and decrypts blobs with XChaCha20-Poly1305 under the user's master key for this
 * object's purpose. Each call starts libsodium and then fetches the key again through
 * obtain_master_key, so no key outlives a call. protect writes a version byte, a fresh random
 * nonce and the ciphertext with its tag. unprotect checks the length and the version before it
 * fetches the key.
 */
#include "platform/data_protection.h"

#include "core/sodium_library.h"
#include "platform/master_key.h"

#include <sodium.h>

namespace zelvo::platform {

// These asserts tie the header's sizes, which the blob layout uses, to libsodium's values, so a
// mismatch stops the build.
static_assert(DataProtection::kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(DataProtection::kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(DataProtection::kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

namespace {

Result<void> init_sodium()
{
    if (auto loaded = core::load_sodium_library(); !loaded)
        return fail("secure storage is unavailable: " + loaded.error().text());
    // Thread-safe and idempotent: 0 on first success, 1 when already done.
    if (sodium_init() < 0)
        return fail("secure storage is unavailable: the cryptography library could not start");
    return {};
}

} // namespace

DataProtection::DataProtection()
    : DataProtection("secret-store")
{
}

DataProtection::DataProtection(std::string purpose)
    : m_purpose(std::move(purpose))
{
}

Result<void> DataProtection::available() const
{
    TRY(init_sodium());
    // Unlike reachable, this may create the key when none is stored yet.
    TRY(obtain_master_key(m_purpose));
    return {};
}

Result<void> DataProtection::reachable() const
{
    // No libsodium start here: the check reads no key and decrypts nothing.
    return check_master_key(m_purpose);
}

Result<std::string> DataProtection::protect(std::string_view plaintext) const
{
    TRY(init_sodium());
    auto key = TRY(obtain_master_key(m_purpose));

    // Version, nonce, ciphertext and tag: a 10-byte plaintext gives 1 + 24 + 10 + 16 = 51 bytes.
    std::string blob(1 + kNonceBytes + plaintext.size() + kTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = kBlobVersion;
    unsigned char* nonce = out + 1;
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + 1 + kNonceBytes, &written,
        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), out, 1, nullptr, nonce, key.data());
    blob.resize(1 + kNonceBytes + static_cast<std::size_t>(written));
    return blob;
}

Result<core::SecretBytes> DataProtection::unprotect(std::string_view blob) const
{
    TRY(init_sodium());
    // The smallest valid blob is 41 bytes, which is the blob of an empty plaintext.
    if (blob.size() < 1 + kNonceBytes + kTagBytes)
        return fail("the protected data is too short");
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    // The version is checked before the key is fetched, so a foreign blob fails without a keyring
    // round trip.
    if (in[0] != kBlobVersion)
        return fail("the protected data has an unknown version");
    auto key = TRY(obtain_master_key(m_purpose));

    const unsigned char* nonce = in + 1;
    const unsigned char* ciphertext = nonce + kNonceBytes;
    std::size_t ciphertext_size = blob.size() - 1 - kNonceBytes;
    // The length check above keeps this at zero or more; the tag is not part of the plaintext.
    core::SecretBytes plaintext(ciphertext_size - kTagBytes);
    unsigned long long written = 0;
    // The plaintext is written straight into the zeroing buffer; on failure libsodium leaves nothing in it.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plaintext.data(), &written, nullptr, ciphertext, ciphertext_size, in, 1, nonce, key.data())
        != 0)
        return fail("the protected data does not decrypt with this user's key (damaged or made by another key)");
    return plaintext;
}

} // namespace zelvo::platform
