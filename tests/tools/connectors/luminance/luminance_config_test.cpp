// The Luminance connector's configuration record: the file's forms and the descriptor's "luminance" form.

#include "tools/connectors/luminance/luminance_config.h"

#include <gtest/gtest.h>

namespace zelvo::tools::connectors::luminance {
namespace {

using core::Json;

// Unlike the LuminanceAuthConfig form, the unconfigured case here omits config altogether instead
// of writing null. The auth enum is written as a snake_case string.
TEST(LuminanceConfig, TheDescriptorsAuthenticationForm)
{
    struct Case {
        const char* name;
        std::optional<LuminanceConfig> config;
        const char* json;
    };
    const Case cases[] = {
        { .name = "not configured", .config = std::nullopt, .json = R"({"type":"luminance"})" },
        { .name = "an access token",
            .config = LuminanceConfig { "https://l.example", LuminanceAuth::AccessToken },
            .json = R"({"type":"luminance","config":{"instance_url":"https://l.example","auth":"access_token"}})" },
        { .name = "client credentials",
            .config = LuminanceConfig { "https://l.example/x", LuminanceAuth::ClientCredentials },
            .json = R"({"type":"luminance","config":{"instance_url":"https://l.example/x",)"
                    R"("auth":"client_credentials"}})" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(connector_auth_to_json(luminance_auth(c.config)).dump(), c.json) << c.name;
}

// read_luminance_config accepts an object with members in any order and unknown members ignored,
// and a two-element array of instance URL then auth. Auth may be a plain string or a one-member
// object whose key names the variant with a null value.
TEST(LuminanceConfig, TheFilesForms)
{
    struct Case {
        const char* json;
        std::optional<LuminanceConfig> config;
        const char* error;
    };
    // The expected result of the first three rows, which spell one access-token configuration in
    // three forms.
    const LuminanceConfig token { "https://a.app.luminance.com", LuminanceAuth::AccessToken };
    // The rows with instance_url "x" show that this reader does not check the URL. A variant
    // object with a non-null value is refused with the string-type error, as the access_token 1
    // row shows.
    const Case cases[] = {
        { R"({"instance_url":"https://a.app.luminance.com","auth":"access_token"})", token, "" },
        { R"({"auth":"access_token","extra":1,"instance_url":"https://a.app.luminance.com"})", token, "" },
        { R"(["https://a.app.luminance.com",{"access_token":null}])", token, "" },
        { R"({"instance_url":"x","auth":{"client_credentials":null}})",
            LuminanceConfig { "x", LuminanceAuth::ClientCredentials }, "" },
        { R"({"instance_url":"https://a.app.luminance.com"})", std::nullopt, "missing member `auth`" },
        { R"({"instance_url":"x","auth":"token"})", std::nullopt,
            "member `auth`: unknown variant `token`, expected `client_credentials` or `access_token`" },
        { R"({"instance_url":"x","auth":{"access_token":1}})", std::nullopt,
            "member `auth`: expected a string, got object" },
        { R"(["x"])", std::nullopt, "expected an array of 2 elements, got 1" },
        { R"("x")", std::nullopt, "expected an object, got string" },
    };
    for (const auto& c : cases) {
        // Every row is valid JSON, so parse never throws here and only the reader can refuse.
        auto read = read_luminance_config(Json::parse(c.json));
        if (c.config) {
            // A failed read streams its error text, so the row that broke is visible.
            ASSERT_TRUE(read) << c.json << ": " << read.error().text();
            EXPECT_EQ(*read, *c.config) << c.json;
        } else {
            ASSERT_FALSE(read) << c.json;
            EXPECT_EQ(read.error().text(), c.error) << c.json;
        }
    }
    // Writing always uses the object form with instance_url first, even for a config that could
    // have been read from the array form.
    EXPECT_EQ(luminance_config_to_json(token).dump(),
        R"({"instance_url":"https://a.app.luminance.com","auth":"access_token"})");
}

} // namespace
} // namespace zelvo::tools::connectors::luminance
