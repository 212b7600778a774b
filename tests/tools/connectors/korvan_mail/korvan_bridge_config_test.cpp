// The mail connector's configuration as the settings page sees it: the descriptor's "korvan_bridge" form.

#include "tools/connectors/korvan_mail/korvan_bridge_config.h"

#include <gtest/gtest.h>

namespace zelvo::tools::connectors::korvan_mail {
namespace {

// Compares the dumped text rather than parsed JSON, so both key order and values are checked:
// "type" comes before "config", and the config keys run imap_port, smtp_port, username,
// imap_security, smtp_security.
TEST(KorvanBridgeConfig, TheDescriptorsAuthenticationForm)
{
    struct Case {
        const char* name;
        // std::nullopt stands for a connector that was never set up; the form then keeps its type
        // and carries "config": null.
        std::optional<KorvanBridgeConfig> config;
        const char* json;
    };
    // The last case shows that the form passes 65535 ports and an empty username through
    // unchanged.
    const Case cases[] = {
        { .name = "not configured", .config = std::nullopt, .json = R"({"type":"korvan_bridge","config":null})" },
        { .name = "configured",
            .config = KorvanBridgeConfig { 1143, 1025, "me", "start_tls", "tls" },
            .json = R"({"type":"korvan_bridge","config":{"imap_port":1143,"smtp_port":1025,"username":"me",)"
                    R"("imap_security":"start_tls","smtp_security":"tls"}})" },
        { .name = "the highest ports",
            .config = KorvanBridgeConfig { 65535, 65535, "", "tls", "tls" },
            .json = R"({"type":"korvan_bridge","config":{"imap_port":65535,"smtp_port":65535,"username":"",)"
                    R"("imap_security":"tls","smtp_security":"tls"}})" },
    };
    // Each failure is tagged with the case name, so a mismatch points to its row.
    for (const auto& c : cases)
        EXPECT_EQ(connector_auth_to_json(korvan_bridge_auth(c.config)).dump(), c.json) << c.name;
}

} // namespace
} // namespace zelvo::tools::connectors::korvan_mail
