#pragma once
// Self-signed certificates made in the test process, for loopback peers that play the mail bridge.

#include <string>

namespace zelvo::mail::test {

struct TestCertificate {
    std::string certificate_pem;
    std::string key_pem;
    // The SHA-256 of the public key (DER SubjectPublicKeyInfo), lower-case hex: what a client pins.
    std::string key_sha256;
};

// A new P-256 key and a certificate for it whose subject alternative name is `alt_name` in OpenSSL's notation
// ("IP:127.0.0.1", "DNS:localhost"). `expired`: valid from two days ago to yesterday.
TestCertificate make_test_certificate(const std::string& alt_name, bool expired = false);

} // namespace zelvo::mail::test
