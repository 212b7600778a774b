// The preset checker on the embedded catalogue text: what the scans find, and which configured servers they vet.

#include "tools/connectors/mcp/catalog_presets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::tools::connectors::mcp {
namespace {

// The expected lists fix both the contents and the order of what the scans find in the embedded
// catalogue, so adding, removing or reordering a catalogue entry means updating these vectors.
TEST(CatalogPresets, TheScansOfTheEmbeddedCatalogue)
{
    const std::vector<CommandPreset> commands {
        { "npx", { "-y", "chrome-devtools-mcp@1.9.0", "--no-usage-statistics" } },
        { "npx", { "-y", "@fruggr/zendesk-mcp-server@3.3.0" } },
    };
    EXPECT_EQ(catalog_command_presets(), commands);
    const std::vector<std::string> urls { "https://mcp.slack.com/mcp", "https://mcp.atlassian.com/v2/mcp",
        "http://127.0.0.1:3845/mcp", "https://mcp.linear.app/mcp", "https://mcp.asana.com/v2/mcp",
        "https://api.githubcopilot.com/mcp", "https://mcp.stripe.com" };
    EXPECT_EQ(catalog_preset_urls(), urls);
}

TEST(CatalogPresets, TheLineRulesOfTheScans)
{
    // Each line tests one scan rule: indentation before a key is allowed, a command line keeps its
    // last quoted word, a command line with nothing quoted yields no preset, an unclosed URL quote
    // still yields the URL, and the final line, written without a space after the colon, yields
    // nothing.
    const std::string text = "  command: 'node', 'npx'\n"
                             "  args: ['-y', 'pkg@1']\n"
                             "command: 'lonely'\n"
                             "command: 'eaten'\n"
                             "command: nothing quoted\n"
                             "args: ['ignored']\n"
                             "url: 'HTTPS://Example.COM/Mcp///'\n"
                             "url: 'https://open.example/mcp\n"
                             "  url:'https://not.a.url.line'\n";
    // The "npx" preset gets the following args line; "lonely" gets no args because the next
    // command line ("eaten") is consumed as its args line; the unquoted command and its "ignored"
    // args produce nothing.
    const std::vector<CommandPreset> commands { { "npx", { "-y", "pkg@1" } }, { "lonely", {} } };
    EXPECT_EQ(scan_command_presets(text), commands) << "the line after a command line is consumed";
    const std::vector<std::string> urls { "https://example.com/mcp", "https://open.example/mcp" };
    EXPECT_EQ(scan_preset_urls(text), urls);
}

TEST(CatalogPresets, WhichServersAreVetted)
{
    const StdioServer zendesk { "npx", { "-y", "@fruggr/zendesk-mcp-server@3.3.0" }, {}, {} };
    struct Case {
        const char* name;
        StdioServer server;
        bool vetted = false;
    };
    // Copies the audited server and applies one change, so each case below differs from the preset
    // in exactly one way.
    auto with = [&](auto change) {
        StdioServer server = zendesk;
        change(server);
        return server;
    };
    // Only the exact preset is vetted, alone or with a subdomain variable; an extra argument, any
    // secret variable, any other variable, another version or a catalogue command that has no
    // audit is refused, as are subdomains that are upper case, start with a hyphen or run to 64
    // characters.
    const Case cases[] = {
        { .name = "the audited preset without environment", .server = zendesk, .vetted = true },
        { .name = "with its subdomain",
            .server = with([](StdioServer& s) {
                s.env = { { "ZENDESK_SUBDOMAIN", "acme-2" } };
            }),
            .vetted = true },
        { .name = "an additional argument", .server = with([](StdioServer& s) { s.args.push_back("--x"); }) },
        { .name = "a secret variable", .server = with([](StdioServer& s) { s.secret_env = { "ZENDESK_TOKEN" }; }) },
        { .name = "another variable", .server = with([](StdioServer& s) {
             s.env = { { "PATH", "/bin" } };
         }) },
        { .name = "subdomain -acme", .server = with([](StdioServer& s) {
             s.env = { { "ZENDESK_SUBDOMAIN", "-acme" } };
         }) },
        { .name = "subdomain ACME", .server = with([](StdioServer& s) {
             s.env = { { "ZENDESK_SUBDOMAIN", "ACME" } };
         }) },
        { .name = "a 64-character subdomain", .server = with([](StdioServer& s) {
             s.env = { { "ZENDESK_SUBDOMAIN", std::string(64, 'a') } };
         }) },
        { .name = "another version",
            .server = with([](StdioServer& s) { s.args[1] = "@fruggr/zendesk-mcp-server@3.4.0"; }) },
        { .name = "chrome-devtools: a catalogue command, never audited",
            .server = { "npx", { "-y", "chrome-devtools-mcp@1.9.0", "--no-usage-statistics" }, {}, {} } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto vetting = vet_stdio_server(c.server);
        EXPECT_EQ(vetting.vetted, c.vetted);
        // A preset pointer is returned exactly when the server is vetted.
        EXPECT_EQ(vetting.preset != nullptr, c.vetted);
    }
    // Sixty-three characters are accepted, so the 64-character case above marks the length limit.
    EXPECT_TRUE(is_valid_subdomain(std::string(63, 'a')));
}

TEST(CatalogPresets, HttpEndpointsAndReadOnlyOperations)
{
    struct Case {
        const char* url;
        bool vetted;
    };
    // Case in the scheme and host and trailing slashes are ignored, but a query string or a
    // different path is refused.
    const Case cases[] = {
        { "https://mcp.linear.app/mcp", true },
        { "HTTPS://MCP.Linear.App/mcp//", true },
        { "https://mcp.linear.app/mcp?x=1", false },
        { "https://mcp.linear.app/sse", false },
        { "https://api.githubcopilot.com/mcp", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(vet_http_server(c.url), c.vetted);
    }
    // The read-only check takes both the tool group and the operation name, so a read-only
    // operation under another group is not read-only.
    const NativePreset& preset = zendesk_preset();
    EXPECT_TRUE(is_read_only_preset_call(preset, "zendesk_tickets", "get_ticket"));
    EXPECT_FALSE(is_read_only_preset_call(preset, "zendesk_tickets", "update_ticket"));
    EXPECT_FALSE(is_read_only_preset_call(preset, "zendesk_users", "get_ticket"));
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
