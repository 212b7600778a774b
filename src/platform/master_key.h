#pragma once
// The operating system's part of DataProtection: the user's 256-bit master key for one purpose, looked up in
// the user's key store and created there when missing, without any prompt. Implemented per platform
// (linux/master_key_linux.cpp: the Secret Service). Private to the platform module.
// Errors: "secure storage is unavailable: <cause>" (see data_protection.h). Thread-safe; blocking, for at most
// about DataProtection::kKeyringBound per call.

#include "core/result.h"
#include "core/secret_bytes.h"

#include <string_view>

namespace zelvo::platform {

Result<core::SecretBytes> obtain_master_key(std::string_view purpose);

// Success when obtain_master_key could have the key now without asking anyone: the key store answers and holds
// the key where it can be read, or can make it. Reads no secret and makes nothing (on Linux: plain D-Bus calls,
// no libsecret session and no key created); a stored key that is malformed is found only by obtain_master_key. Errors
// and bound as obtain_master_key's.
Result<void> check_master_key(std::string_view purpose);

} // namespace zelvo::platform
