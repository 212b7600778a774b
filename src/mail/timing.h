#pragma once
// How long each network step towards the mail bridge may take. The product uses the defaults; tests pass short
// values so that a silent peer fails in milliseconds.

#include <chrono>

namespace zelvo::mail {

struct Timing {
    // The deadline of one step: the TCP connection, a TLS handshake, the greeting, STARTTLS, LOGIN, one IMAP
    // command (or each of its two halves, where a command's sending and its replies are told apart), a whole
    // SMTP exchange. Each step starts a fresh deadline.
    std::chrono::milliseconds step { std::chrono::seconds(30) };
};

} // namespace zelvo::mail
