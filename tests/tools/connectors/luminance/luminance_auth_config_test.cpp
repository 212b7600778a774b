// The Luminance connector's configuration as the settings page sees it: the descriptor's "luminance" form.

#include "tools/connectors/luminance/luminance_auth_config.h"

#include <gtest/gtest.h>

namespace zelvo::tools::connectors::luminance {
namespace {

// The settings page's auth form. In every row type is "luminance", and config is null when nothing
// is configured. Otherwise config carries the instance URL and the auth string unchanged, even a
// URL that is not a Luminance host.
TEST(LuminanceAuthConfig, TheDescriptorsAuthenticationForm)
{
    struct Case {
        const char* name;
        std::optional<LuminanceAuthConfig> config;
        const char* json;
    };
    const Case cases[] = {
        { .name = "not configured", .config = std::nullopt, .json = R"({"type":"luminance","config":null})" },
        { .name = "an access token",
            .config = LuminanceAuthConfig { "https://l.example", "access_token" },
            .json = R"({"type":"luminance","config":{"instance_url":"https://l.example","auth":"access_token"}})" },
        { .name = "client credentials",
            .config = LuminanceAuthConfig { "https://l.example/x", "client_credentials" },
            .json = R"({"type":"luminance","config":{"instance_url":"https://l.example/x",)"
                    R"("auth":"client_credentials"}})" },
    };
    // dump() compares exact text, so member order counts: instance_url comes before auth.
    for (const auto& c : cases)
        EXPECT_EQ(connector_auth_to_json(luminance_auth(c.config)).dump(), c.json) << c.name;
}

} // namespace
} // namespace zelvo::tools::connectors::luminance
