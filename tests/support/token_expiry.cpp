/*
 * Polls a resource server with a bearer token until it answers 401, showing that the token has
 * expired at the server. Each attempt sleeps 250 ms first, so 240 attempts sleep 60 s in all, plus
 * request time. A request that cannot be sent fails at once, and any status other than 401 leads
 * to another attempt.
 */
#include "support/token_expiry.h"

#include "core/http.h"

#include <chrono>
#include <thread>

namespace zelvo::test {

using namespace std::chrono_literals;

testing::AssertionResult wait_until_token_refused(const std::string& url, const std::string& access_token)
{
    auto client = core::HttpClient::create();
    if (!client)
        return testing::AssertionFailure() << client.error().text();
    for (int attempt = 0; attempt < 240; ++attempt) {
        std::this_thread::sleep_for(250ms);
        core::HttpRequest probe;
        probe.method = "POST";
        probe.url = url;
        probe.headers = { { "Authorization", "Bearer " + access_token }, { "Content-Type", "application/json" } };
        probe.body = "{}";
        probe.timeout = 30s;
        auto answered = client->send(probe);
        if (!answered)
            return testing::AssertionFailure() << answered.error().text();
        if (answered->status == 401)
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the access token never expired at the server";
}

} // namespace zelvo::test
