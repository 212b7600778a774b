// zelvo-fetch: sends one HTTP GET with the product's HTTP client and exits, so that the program that asked never
// loads libcurl and its libraries (core/fetch_child.h has the exchange: one JSON request on standard input, the
// framed answer on standard output). It takes no arguments and writes nothing but the answer; it is started by
// zelvo-desktop from beside it, and is of no use by hand.
// Exit status: 0 a status came, 1 the transfer failed, 2 the request was refused (each with its answer written).

#include "core/fetch_child.h"
#include "core/http.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

// A request is a few hundred bytes; more is no request of ours.
constexpr std::size_t kMaxRequest = 64 * 1024;

zelvo::Result<std::string> read_request()
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return zelvo::fail(
                zelvo::Error::message("cannot read the request: " + zelvo::Error::from_errno(errno).text()));
        if (count == 0)
            return text;
        if (text.size() + std::size_t(count) > kMaxRequest)
            return zelvo::fail(zelvo::Error::message("the request is larger than 64 KiB"));
        text.append(buffer, std::size_t(count));
    }
}

zelvo::Result<zelvo::core::HttpResponse> send(const std::string& text)
{
    using namespace zelvo;
    auto request = TRY(core::parse_fetch_request(text));
    core::HttpClientOptions options;
    options.user_agent = request.user_agent;
    auto client = core::HttpClient::create(std::move(options));
    if (!client)
        return fail(Error::message(client.error().text()));
    core::HttpRequest http;
    http.url = request.url;
    http.headers = std::move(request.headers);
    http.timeout = request.timeout;
    return client->send(http);
}

bool write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes.remove_prefix(std::size_t(count));
    }
    return true;
}

} // namespace

int main(int argc, char**)
{
    using namespace zelvo;
    Result<core::HttpResponse> outcome = fail(Error::message("zelvo-fetch takes no arguments"));
    if (argc <= 1) {
        auto text = read_request();
        outcome = text ? send(*text) : Result<core::HttpResponse>(fail(text.error()));
    }
    if (!write_all(core::encode_fetch_answer(outcome)))
        return 3;
    if (outcome)
        return 0;
    const auto kind = outcome.error().kind();
    return kind == ErrorKind::Http || kind == ErrorKind::Timeout ? 1 : 2;
}
