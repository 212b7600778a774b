#pragma once
// Digests, encodings and secure random bytes (libsodium and the kernel's generator).

#include "core/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(std::string_view bytes);

// RFC 4648 section 4, padded.
std::string base64_encode(std::string_view bytes);
// RFC 4648 section 5 (URL-safe alphabet), without padding.
std::string base64url_encode(std::string_view bytes);
// Decoders refuse characters outside their alphabet and bad padding.
Result<std::string> base64_decode(std::string_view text);
Result<std::string> base64url_decode(std::string_view text);

// Bytes from the operating system's secure generator. A generator failure is fatal for the caller's purpose
// and is reported as an error, never replaced by weaker bytes.
Result<std::string> random_bytes(std::size_t count);

// RFC 3986 component encoding: A-Z a-z 0-9 - . _ ~ are copied, every other byte becomes %XX (upper-case hex).
std::string percent_encode_component(std::string_view text);
// application/x-www-form-urlencoded decoding of one name or value: '+' is a space, %XX a byte; a '%' not
// followed by two hex digits is kept as it is.
std::string form_decode(std::string_view text);

} // namespace zelvo::core
