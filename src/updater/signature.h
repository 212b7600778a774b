#pragma once
// The minisign public key that update packages must be signed with, and checking a package against its minisign
// signature with libsodium: Ed25519 over the BLAKE2b-512 hash of the file (algorithm "ED"), made by the key whose
// id the signature names, plus the global signature over that signature and its trusted comment. The hash is taken
// while the package streams in, so the exact bytes that were written are the ones checked, and nothing is unpacked
// before the check passed.
//
// A signature file (.minisig) has four lines:
//   untrusted comment: <text>
//   base64 of "ED", the 8-byte key id and the 64-byte signature
//   trusted comment: <text>
//   base64 of the 64-byte global signature over (signature || trusted comment text)

#include "core/result.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelvo::updater {

// The key of a minisign public-key file: the key id (as written in the file, little-endian) and the Ed25519
// public key.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};

    bool operator==(const MinisignPublicKey&) const = default;
    // The key id as minisign prints it: 16 upper-case hexadecimal digits.
    std::string key_id_hex() const;
};

// Reads the base64 form of a minisign public-key file: 152 characters that decode to an "untrusted comment:"
// line and a key line holding the algorithm "Ed", the key id and the 32-byte key. The error names the fault.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

// Reads the signature text, given as the base64 of the whole .minisig file (as update manifests carry it). Only
// the prehashed algorithm "ED" is accepted. The error names the fault.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file);

// Hashes a file as it streams by, then checks the signature. Not thread-safe; one file per object.
class SignatureCheck {
public:
    SignatureCheck();
    ~SignatureCheck();
    SignatureCheck(const SignatureCheck&) = delete;
    SignatureCheck& operator=(const SignatureCheck&) = delete;

    void update(std::string_view bytes);
    // Whether `signature` by `key` covers every byte given to update(). The error says which part failed: another
    // key id, the signature over the file, or the global signature.
    Result<void> verify(const MinisignSignature& signature, const MinisignPublicKey& key);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace zelvo::updater
