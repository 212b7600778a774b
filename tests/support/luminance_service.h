#pragma once
// The HTTPS stand-in of a Luminance instance (tests/peers/luminance_service.mjs), started once per test program,
// and its control paths. Clients reach it as "https://acme.app.luminance.com" through its CA file and the
// connect-to entry that maps that host's port 443 to the stand-in's loopback port.

#include "core/http.h"
#include "core/json.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace zelvo::test {

inline constexpr const char* kLuminanceInstance = "https://acme.app.luminance.com";

class LuminanceService {
public:
    LuminanceService();

    const std::string& ca_file() const { return m_ca_file; }
    const std::vector<std::string>& connect_to() const { return m_connect_to; }

    // One control request (POST with `body`, or GET), expected to answer 200 with JSON.
    core::Json control(const std::string& method, const std::string& path, const core::Json& body = {}) const;
    // Forgets every record, script and token and takes the settings given (the fixture names them).
    void reset(const core::Json& settings = core::Json::object()) const;
    void script(const std::string& method, const std::string& path, const core::Json& answers) const;
    // The records of that kind ("token", "api" or "aborted"), once there are at least `count` of them.
    std::vector<core::Json> records(const std::string& kind, int count = 0) const;

private:
    TempDir m_dir;
    NodePeer m_peer;
    std::string m_ca_file;
    std::vector<std::string> m_connect_to;
    std::unique_ptr<core::HttpClient> m_control;
};

} // namespace zelvo::test
