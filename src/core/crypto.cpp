/*
 * Turns bytes into SHA-256 digests, hex, base64 in two alphabets and percent escapes, decodes
 * base64 and form text, and draws secure random bytes. Both base64 encoders share encode(), which
 * differs between them only in alphabet and padding. Both base64 decoders end in
 * decode_unpadded(); the padded one first strips its '=' signs. Failures come back as Result
 * errors whose text names the format.
 */
#include "core/crypto.h"

#include <cerrno>
#include <cstring>

#include <sodium/crypto_hash_sha256.h>
#include <sys/random.h>

namespace zelvo::core {

namespace {

// Indexed by a four-bit nibble; the upper-case set serves only percent escapes.
constexpr char hex_digits_lower[] = "0123456789abcdef";
constexpr char hex_digits_upper[] = "0123456789ABCDEF";
constexpr char standard_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each three bytes into a 24-bit group and emits four six-bit indices, high first. A tail of
// one byte gives two characters and a tail of two gives three, then '==' or '=' when padded, so
// padded output is a multiple of four long.
std::string encode(std::string_view bytes, const char* alphabet, bool pad)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Goes through unsigned char first, so a byte of 0x80 or more becomes 128–255 and sets no
    // stray high bits in the group.
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // Missing bytes count as zero: one byte 0xFF gives group 0xFF0000, and with it indices 63
        // and 48.
        std::uint32_t group = byte(i) << 16;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        if (pad)
            out += "==";
    } else if (rest == 2) {
        std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        if (pad)
            out += '=';
    }
    return out;
}

// Returns 0 to 63, or -1 for anything else, '=' included; only the values 62 and 63 depend on the
// alphabet.
int sextet(char c, bool url_safe)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == (url_safe ? '-' : '+'))
        return 62;
    if (c == (url_safe ? '_' : '/'))
        return 63;
    return -1;
}

// Decodes characters of one alphabet without padding. Refuses a length that no encoder produces and bits
// left over in the last character, so every byte string has exactly one accepted encoding.
Result<std::string> decode_unpadded(std::string_view text, bool url_safe, std::string_view name)
{
    // Two characters carry one byte and three carry two, but a lone character in the last quartet
    // holds six bits, less than a byte.
    if (text.size() % 4 == 1)
        return fail(std::string("invalid ") + std::string(name) + ": truncated input");
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int value = sextet(text[i], url_safe);
        if (value < 0)
            return fail(
                std::string("invalid ") + std::string(name) + ": unexpected character at offset " + std::to_string(i));
        // Only the low bit_count + 8 bits are ever read, so bits pushed out of the 32-bit word on
        // long input do not matter.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out += static_cast<char>((bits >> bit_count) & 0xFF);
        }
    }
    // The leftover bits, four after two characters or two after three, must be zero.
    if ((bits & ((1u << bit_count) - 1)) != 0)
        return fail(std::string("invalid ") + std::string(name) + ": non-zero padding bits");
    return out;
}

} // namespace

// Digests and random bytes come from libsodium (which every start loads anyway) and the kernel, not OpenSSL: the
// program does not link libcrypto, which comes only with libcurl's dependencies (core/http.cpp) or the mail
// bridge's TLS (mail/tls_library.h), each loaded on its first use.
Sha256Digest sha256(std::string_view bytes)
{
    static_assert(crypto_hash_sha256_BYTES == std::tuple_size_v<Sha256Digest>);
    Sha256Digest digest {};
    // The portable implementation: it needs no sodium_init() and cannot fail.
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return digest;
}

std::string sha256_hex(std::string_view bytes)
{
    auto digest = sha256(bytes);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string hex_lower(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        out += hex_digits_lower[byte >> 4];
        out += hex_digits_lower[byte & 0xF];
    }
    return out;
}

std::string base64_encode(std::string_view bytes)
{
    return encode(bytes, standard_alphabet, true);
}

std::string base64url_encode(std::string_view bytes)
{
    return encode(bytes, url_alphabet, false);
}

Result<std::string> base64_decode(std::string_view text)
{
    // Padded text comes in whole quartets, so this check also refuses a missing '='.
    if (text.size() % 4 != 0)
        return fail("invalid base64: length is not a multiple of four");
    std::size_t padding = 0;
    // At most two are stripped: 'QQ==' leaves 'QQ', which decodes to one byte.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    // A third '=' or one inside the text is outside the alphabet and is refused by position below.
    return decode_unpadded(text.substr(0, text.size() - padding), false, "base64");
}

Result<std::string> base64url_decode(std::string_view text)
{
    return decode_unpadded(text, true, "base64url");
}

Result<std::string> random_bytes(std::size_t count)
{
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // Blocks only until the kernel's generator is first seeded; a signal may cut a large request short.
        const ssize_t got = ::getrandom(out.data() + done, count - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, so the loop never spins on a call that makes no progress.
        if (got <= 0)
            return fail(Error(ErrorKind::Internal,
                std::string("secure random generator failed: ") + (got < 0 ? std::strerror(errno) : "no bytes")));
        // A short read, e.g. 200 of 300 bytes, makes the next pass ask for the remaining 100.
        done += static_cast<std::size_t>(got);
    }
    return out;
}

std::string percent_encode_component(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Tested on the unsigned byte, so each byte of a UTF-8 sequence is escaped on its own; a
        // space gives %20.
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
            || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex_digits_upper[byte >> 4];
            out += hex_digits_upper[byte & 0xF];
        }
    }
    return out;
}

std::string form_decode(std::string_view text)
{
    auto hex_value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // '%2B' gives a plus that stays a plus, since the '+' test sees only the input; '%00'
            // gives a NUL byte.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace zelvo::core
