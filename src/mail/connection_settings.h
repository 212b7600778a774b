#pragma once
// How one connection reaches the mail bridge and logs in; the IMAP session and the SMTP transport take the same.

#include "core/secret_bytes.h"
#include "mail/stream.h"
#include "mail/timing.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zelvo::mail {

struct ConnectionSettings {
    std::uint16_t port { 0 }; // on 127.0.0.1
    TlsMode security { TlsMode::Implicit };
    std::string username;
    core::SecretBytes password;
    // The public key the bridge must present (key_sha256() of the connection that recorded it), checked right
    // after the handshake, before LOGIN or AUTH; none accepts any key (the set-up connection, which records it). An
    // empty text matches no key (none was recorded).
    std::optional<std::string> expected_key_sha256;
    Timing timing {};
};

} // namespace zelvo::mail
