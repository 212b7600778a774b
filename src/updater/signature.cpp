/*
 * Reads minisign public keys and signature files, and checks a package's bytes against them. The
 * key arrives as base64 text of a fixed length, which decodes to a comment line and a base64 key
 * line. The signature file decodes to four lines: a comment, the signature, the trusted comment
 * and the global signature. SignatureCheck feeds the package bytes into a BLAKE2b state
 * (crypto_generichash) kept behind a pointer. verify() then finishes that hash and checks the
 * Ed25519 signature over the digest, and the global signature over the signature and trusted
 * comment. All update() calls must therefore come before verify().
 */
#include "updater/signature.h"

#include "core/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sodium.h>

namespace zelvo::updater {

namespace {

constexpr std::size_t kPubkeyLength = 152;
constexpr std::string_view kCommentPrefix = "untrusted comment:";

Error invalid(std::string_view why)
{
    return Error(ErrorKind::Message, "invalid update signature: " + std::string(why));
}

// The next line of `text` without its line ending; `text` is left after it.
std::string_view next_line(std::string_view& text)
{
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

} // namespace

std::string MinisignPublicKey::key_id_hex() const
{
    std::string text;
    char digits[3];
    // minisign prints the little-endian id as a number: the last byte first.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        // Each byte becomes two uppercase hex digits; the three-character buffer holds the two
        // digits and the terminator.
        std::snprintf(digits, sizeof digits, "%02X", *it);
        text.append(digits);
    }
    return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file)
{
    // This shadows the file-level invalid(), so key errors begin "invalid updater public key".
    auto invalid = [](std::string why) { return fail("invalid updater public key: " + why); };
    // The length is checked before anything is decoded.
    if (base64_file.size() != kPubkeyLength)
        return invalid("expected " + std::to_string(kPubkeyLength) + " base64 characters, got "
            + std::to_string(base64_file.size()));
    auto file = core::base64_decode(base64_file);
    if (!file)
        return invalid("not base64");
    std::string_view text(*file);
    // The text before the first newline is the comment. The rest is the key line, with at most one
    // trailing "\n" and then one "\r" removed.
    auto newline = text.find('\n');
    if (newline == std::string_view::npos)
        return invalid("no key line");
    auto comment = text.substr(0, newline);
    if (!comment.starts_with(kCommentPrefix))
        return invalid("the first line is not an untrusted comment");
    auto key_line = text.substr(newline + 1);
    if (key_line.ends_with('\n'))
        key_line.remove_suffix(1);
    if (key_line.ends_with('\r'))
        key_line.remove_suffix(1);
    auto key_bytes = core::base64_decode(key_line);
    if (!key_bytes)
        return invalid("the key line is not base64");
    if (key_bytes->size() != 42)
        return invalid("the key line holds " + std::to_string(key_bytes->size()) + " bytes instead of 42");
    if (key_bytes->compare(0, 2, "Ed") != 0)
        return invalid("the key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    // Key line layout: the two bytes "Ed", the key id from offset 2 and the key from offset 10.
    std::memcpy(key.key_id.data(), key_bytes->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), key_bytes->data() + 10, key.key.size());
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file)
{
    auto file = core::base64_decode(base64_file);
    if (!file)
        return fail(invalid("not base64"));
    std::string_view rest = *file;
    auto untrusted = next_line(rest);
    auto signature_line = next_line(rest);
    auto trusted = next_line(rest);
    auto global_line = next_line(rest);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!untrusted.starts_with(kCommentPrefix) || !trusted.starts_with(kTrusted))
        return fail(invalid("not a minisign signature file"));

    MinisignSignature parsed;
    auto signature = core::base64_decode(signature_line);
    // The line must decode to exactly the two algorithm bytes, the key id and the signature.
    if (!signature || signature->size() != 2 + parsed.key_id.size() + parsed.signature.size())
        return fail(invalid("the signature line is malformed"));
    // "ED" signatures sign the BLAKE2b digest of the file rather than the file itself, and
    // SignatureCheck hashes the package to match.
    if (signature->compare(0, 2, "ED") != 0)
        return fail(invalid("only prehashed (ED) signatures are accepted"));
    std::memcpy(parsed.key_id.data(), signature->data() + 2, parsed.key_id.size());
    std::memcpy(parsed.signature.data(), signature->data() + 2 + parsed.key_id.size(), parsed.signature.size());
    // Only the text after the prefix is kept, because the global signature covers exactly these
    // bytes.
    parsed.trusted_comment = std::string(trusted.substr(kTrusted.size()));
    auto global = core::base64_decode(global_line);
    if (!global || global->size() != parsed.global_signature.size())
        return fail(invalid("the global signature line is malformed"));
    std::memcpy(parsed.global_signature.data(), global->data(), parsed.global_signature.size());
    return parsed;
}

struct SignatureCheck::State {
    crypto_generichash_state hash;
};

SignatureCheck::SignatureCheck()
    : m_state(std::make_unique<State>())
{
    // sodium_init returns a negative value only on failure; without it, the hash and verify calls
    // cannot be used.
    if (sodium_init() < 0)
        std::abort();
    // The state uses no key and the largest digest length, as prehashed minisign signatures do.
    crypto_generichash_init(&m_state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

SignatureCheck::~SignatureCheck() = default;

void SignatureCheck::update(std::string_view bytes)
{
    crypto_generichash_update(&m_state->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Result<void> SignatureCheck::verify(const MinisignSignature& signature, const MinisignPublicKey& key)
{
    // The key ids are compared first, so a package signed with another key gets its own message
    // before any cryptographic check.
    if (!std::ranges::equal(signature.key_id, key.key_id))
        return fail(Error(ErrorKind::Message, "the package was signed with another key"));
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest {};
    // This ends the hash state, so the digest covers exactly the bytes passed to update() before
    // this call.
    crypto_generichash_final(&m_state->hash, digest.data(), digest.size());
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
        return fail(Error(ErrorKind::Message, "the package does not match its signature"));
    // The trusted comment is signed too: the global signature covers the signature followed by the comment.
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    // The global message is the raw signature bytes followed by the comment, without the "trusted
    // comment: " prefix.
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
            reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(), key.key.data())
        != 0)
        return fail(Error(ErrorKind::Message, "the signature's trusted comment does not match its global signature"));
    return {};
}

} // namespace zelvo::updater
