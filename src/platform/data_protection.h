#pragma once
// Per-user data protection: encrypts small data (secrets) so that only the same user on the same machine can
// decrypt it, without ever asking the user anything.
//
// On Linux the protection key is a random 256-bit master key of the user, kept in the Secret Service (the
// desktop keyring) as an item of the schema "com.korvan.zelvo.MasterKey" with the attribute
// {"purpose": "<purpose>"}, its value the key as base64 text. It is looked up in the keyring at every call
// (nothing is cached in the process) and created in the keyring's default collection when none exists yet.
// The keyring is never unlocked and no prompt is ever shown: a locked keyring, a keyring without a default
// collection or a session without a Secret Service makes the call fail. The key store's part of one call is
// bounded: a Secret Service that does not answer within kKeyringBound (all of the call's requests together)
// makes that call fail; the next call asks it again.
//
// A protected blob is: the version byte 0x01, a 24-byte random nonce, then the XChaCha20-Poly1305 (IETF)
// ciphertext of the data with its 16-byte tag; the version byte is the associated data, so it cannot be
// changed without the blob failing to decrypt.
//
// Error texts:
// - obtaining the key: "secure storage is unavailable: " followed by the cause, one of
//   "no Secret Service is running (<D-Bus error>)", "the Secret Service failed: <error>",
//   "the keyring has no default collection", "the keyring holding the key is locked",
//   "the default keyring is locked", "the stored key is malformed",
//   "the Secret Service did not answer within 2 s";
// - unprotect: "the protected data is too short", "the protected data has an unknown version",
//   "the protected data does not decrypt with this user's key (damaged or made by another key)".
//
// Thread-safe: every call may come from any thread. The calls block (D-Bus round trips to the keyring, at most
// about kKeyringBound): run them on the blocking pool. The calls of one process reach the keyring one at a time
// (waiting for a turn counts against the bound), so the process never makes two keys.

#include "core/result.h"
#include "core/secret_bytes.h"

#include <chrono>
#include <string>
#include <string_view>

namespace zelvo::platform {

class DataProtection {
public:
    // The key of the secret store: purpose "secret-store". Does no I/O.
    DataProtection();
    // Another purpose names another, independent key. Does no I/O.
    explicit DataProtection(std::string purpose);

    // Success when the key can be obtained now (looked up, or created when missing); else its error.
    Result<void> available() const;

    // Success when the key could be obtained now without being read: the keyring answers and holds the key
    // unlocked, or holds none and its default collection is unlocked; else the error available() gives for that
    // state. Asks with plain D-Bus calls that carry no secret: no encrypted session is opened (libsecret and its
    // cryptography stay unused), no key is created and the cryptography library is not loaded. The one state it
    // cannot see is a stored key that is malformed: available(), protect() and unprotect() report that.
    Result<void> reachable() const;

    // The protected blob of `plaintext` (any bytes, including none).
    Result<std::string> protect(std::string_view plaintext) const;

    // The plaintext of a blob made by protect() with the same user's key.
    Result<core::SecretBytes> unprotect(std::string_view blob) const;

    static constexpr unsigned char kBlobVersion = 0x01;
    static constexpr std::size_t kNonceBytes = 24;
    static constexpr std::size_t kTagBytes = 16;
    static constexpr std::size_t kKeyBytes = 32;
    // How long one call may wait for the Secret Service in all (the seconds are part of its error text).
    static constexpr std::chrono::seconds kKeyringBound { 2 };

private:
    std::string m_purpose;
};

} // namespace zelvo::platform
