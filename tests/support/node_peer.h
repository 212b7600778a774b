#pragma once
// A Node server on loopback for one test: one of our fixtures in tests/peers, or a server of tests/node_modules.
// It runs under the Node program the build found; its standard error goes to a log file in the test's folder; it
// is killed when dropped (or stopped).

#include "core/json.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelvo::test {

class NodePeer {
public:
    // A fixture of tests/peers that prints "listening <port>" once it listens; `flags` follow the script.
    NodePeer(const std::string& script, std::vector<std::string> flags, const TempDir& dir);
    // A server that listens on the port it is given in PORT and writes "listening" to its standard error once it
    // does (server-everything's Streamable HTTP server); `args` follow the script.
    static std::unique_ptr<NodePeer> on_port(
        const std::string& script, std::vector<std::string> args, const TempDir& dir);
    ~NodePeer();
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    // Kills the server and waits for it; dropping it afterwards does nothing more.
    void stop();

    std::uint16_t port() const { return m_port; }
    std::string url(std::string_view path = "/mcp") const;
    ChildProcess& child() { return m_child; }

    // What a fixture saw (GET /log); an empty array, with a failed expectation, when it does not answer.
    core::Json log() const;
    // The fixture's log once `holds` is true of it (the test's own time-out is the real limit).
    template <class Pred> core::Json log_when(Pred holds) const
    {
        for (;;) {
            auto seen = log();
            if (holds(seen))
                return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // A POST without body to one of the fixture's control paths ("/forget"), expected to answer 200.
    void post(std::string_view path) const;

private:
    NodePeer(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env, const TempDir& dir);

    ChildProcess m_child;
    std::uint16_t m_port {};
    bool m_stopped { false };
};

} // namespace zelvo::test
