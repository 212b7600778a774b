/*
 * Starts Node servers as child processes for tests and talks to them over loopback HTTP. A fixture
 * announces its own port on standard output, while an on_port server gets a free port through PORT
 * and is polled on its standard-error log. Both are killed with SIGKILL by stop or the destructor.
 * log and post use a fresh HTTP client per request and turn any failure into a failed expectation.
 */
#include "support/node_peer.h"

#include "core/http.h"
#include "support/free_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <optional>

namespace zelvo::test {

namespace {

std::filesystem::path log_file(const TempDir& dir)
{
    // A per-process counter gives each peer its own log file, e.g. node-peer-3.log for the third.
    static std::atomic<int> count { 0 };
    return dir / ("node-peer-" + std::to_string(++count) + ".log");
}

std::vector<std::string> node_argv(const std::string& script, std::vector<std::string> args)
{
    std::vector<std::string> argv { ZV_NODE_BIN, script };
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return argv;
}

// The fixture's answer; nullopt, with a failed expectation, when there is none.
std::optional<core::HttpResponse> send(const core::HttpRequest& request)
{
    auto client = core::HttpClient::create();
    EXPECT_TRUE(client) << client.error().text();
    if (!client)
        return std::nullopt;
    auto response = client->send(request);
    EXPECT_TRUE(response) << request.method << " " << request.url << ": " << response.error().text();
    if (!response)
        return std::nullopt;
    return std::move(*response);
}

} // namespace

NodePeer::NodePeer(
    std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env, const TempDir& dir)
    : m_child(std::move(argv), { env.begin(), env.end() }, log_file(dir))
{
}

NodePeer::NodePeer(const std::string& script, std::vector<std::string> flags, const TempDir& dir)
    : NodePeer(node_argv(script, std::move(flags)), {}, dir)
{
    // The announcing line is "listening <port>", and the text after its first space is the port:
    // "listening 40123" gives 40123. Without that line the port stays 0.
    auto line = m_child.read_until("listening ");
    EXPECT_TRUE(line) << script << ": " << m_child.stderr_text();
    if (line)
        m_port = static_cast<std::uint16_t>(std::stoi(line->substr(line->find(' ') + 1)));
}

std::unique_ptr<NodePeer> NodePeer::on_port(
    const std::string& script, std::vector<std::string> args, const TempDir& dir)
{
    const auto port = free_port();
    auto peer = std::unique_ptr<NodePeer>(
        new NodePeer(node_argv(script, std::move(args)), { { "PORT", std::to_string(port) } }, dir));
    peer->m_port = port;
    // The server says so on its standard error, which goes to a file: read again until it does.
    for (int i = 0; i < 400 && peer->m_child.stderr_text().find("listening") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(peer->m_child.stderr_text().find("listening"), std::string::npos) << peer->m_child.stderr_text();
    return peer;
}

NodePeer::~NodePeer()
{
    stop();
}

void NodePeer::stop()
{
    // m_stopped makes a second stop, the destructor's included, do nothing; wait reaps the killed
    // child.
    if (m_stopped)
        return;
    m_stopped = true;
    ::kill(m_child.pid(), SIGKILL);
    m_child.wait();
}

std::string NodePeer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

core::Json NodePeer::log() const
{
    core::HttpRequest request;
    request.url = url("/log");
    auto response = send(request);
    // The body is parsed as JSON; with no response the result is an empty array.
    return response ? core::Json::parse(response->body) : core::Json::array();
}

void NodePeer::post(std::string_view path) const
{
    core::HttpRequest request;
    request.method = "POST";
    request.url = url(path);
    auto response = send(request);
    EXPECT_TRUE(response && response->status == 200) << path;
}

} // namespace zelvo::test
