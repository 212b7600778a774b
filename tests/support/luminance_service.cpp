/*
 * Starts the Node peer of the Luminance instance in a temporary folder. It builds an HTTPS client
 * that trusts the peer's CA file and maps the instance's host to the peer's loopback port. Every
 * control request goes through that client to a path under /__control/ and throws unless the
 * answer is 200, after which the body is parsed as JSON.
 */
#include "support/luminance_service.h"

#include <stdexcept>

namespace zelvo::test {

LuminanceService::LuminanceService()
    : m_peer(std::string(ZELVO_TEST_SOURCE_DIR) + "/peers/luminance_service.mjs",
        { (m_dir.path() / "service").string() }, m_dir)
    , m_ca_file((m_dir.path() / "service" / "ca.pem").string())
    , m_connect_to({ "acme.app.luminance.com:443:127.0.0.1:" + std::to_string(m_peer.port()) })
{
    // A port of 0 means the peer did not start.
    if (m_peer.port() == 0)
        throw std::runtime_error("the Luminance stand-in did not start");
    core::HttpClientOptions options;
    options.ca_file = m_ca_file;
    options.connect_to = m_connect_to;
    m_control = std::make_unique<core::HttpClient>(*core::HttpClient::create(std::move(options)));
}

core::Json LuminanceService::control(const std::string& method, const std::string& path, const core::Json& body) const
{
    core::HttpRequest request;
    request.method = method;
    request.url = std::string(kLuminanceInstance) + "/__control/" + path;
    if (method == "POST") {
        request.headers = { { "Content-Type", "application/json" } };
        // A null body, the default, is sent as an empty JSON object.
        request.body = body.is_null() ? "{}" : body.dump();
    }
    auto response = m_control->send(request);
    if (!response || response->status != 200)
        throw std::runtime_error("control " + path + " failed");
    return core::Json::parse(response->body);
}

void LuminanceService::reset(const core::Json& settings) const
{
    control("POST", "reset", settings);
}

void LuminanceService::script(const std::string& method, const std::string& path, const core::Json& answers) const
{
    control("POST", "script", { { "method", method }, { "path", path }, { "answers", answers } });
}

std::vector<core::Json> LuminanceService::records(const std::string& kind, int count) const
{
    // The wait control path answers once at least count records of the kind exist; with count 0 it
    // answers at once.
    const core::Json log = control("GET", "wait?kind=" + kind + "&count=" + std::to_string(count));
    std::vector<core::Json> found;
    for (const auto& entry : log) {
        // The answer is filtered here as well: for "aborted" by each entry's aborted flag,
        // otherwise by its kind.
        if (kind == "aborted" ? entry["aborted"].get<bool>() : entry["kind"] == kind)
            found.push_back(entry);
    }
    return found;
}

} // namespace zelvo::test
