// The built-in connector icons: the fourteen ids that have one get their embedded SVG file as a data URL, every
// other id none; and the connector images folder holds the 39 images the settings page and catalogue name.

#include "tools/icons/builtin_icons.h"

#include "core/crypto.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::tools {
namespace {

namespace fs = std::filesystem;

const fs::path kConnectorImages = fs::path(ZV_DIST_DIR) / "images" / "connectors";
constexpr std::string_view kPrefix = "data:image/svg+xml;base64,";

// Each id is paired with its file by hand because the file name does not follow from the id:
// "korvan_mail" ships as "korvan-mail.svg" and "mcp-slack" as "slack.svg", so the lookup cannot be
// a rewrite of the id text.
TEST(BuiltinConnectorIcon, CarriesTheEmbeddedSvgOfItsFile)
{
    struct Case {
        const char* id;
        const char* file;
    };
    const Case cases[] = {
        { .id = "bash", .file = "bash.svg" },
        { .id = "browser", .file = "browser.svg" },
        { .id = "filesystem", .file = "filesystem.svg" },
        { .id = "luminance", .file = "luminance.svg" },
        { .id = "korvan_mail", .file = "korvan-mail.svg" },
        { .id = "mcp-slack", .file = "slack.svg" },
        { .id = "mcp-figma", .file = "figma.svg" },
        { .id = "mcp-atlassian", .file = "atlassian.svg" },
        { .id = "mcp-dropbox", .file = "dropbox.svg" },
        { .id = "mcp-greenhouse", .file = "greenhouse.svg" },
        { .id = "mcp-grafana", .file = "grafana.svg" },
        { .id = "mcp-zendesk", .file = "zendesk.svg" },
        { .id = "mcp-google-drive", .file = "google-drive.svg" },
        { .id = "mcp-chrome-devtools", .file = "chrome-devtools.svg" },
    };
    // ASSERT rather than EXPECT stops the test at the first failing id, since the steps after each
    // ASSERT dereference the optional it checked.
    for (const auto& c : cases) {
        auto icon = builtin_connector_icon(c.id);
        ASSERT_TRUE(icon) << c.id;
        ASSERT_TRUE(icon->starts_with(kPrefix)) << c.id;
        // The prefix "data:image/svg+xml;base64," is 26 characters, so substr(26) leaves only the
        // base64 payload to decode.
        auto svg = core::base64_decode(std::string_view(*icon).substr(kPrefix.size()));
        ASSERT_TRUE(svg) << c.id;
        // The decoded icon must equal the shipped file byte for byte, so editing an image without
        // rebuilding the embedded copy fails here.
        EXPECT_EQ(*svg, test::read_test_file(kConnectorImages / c.file)) << c.id;
        // Standard base64: the same text as encoding the file here.
        EXPECT_EQ(*icon, std::string(kPrefix) + core::base64_encode(*svg)) << c.id;
    }
}

// Near misses of real ids: a cut-off or extended name, other case, a trailing space, the file stem
// instead of the id, a bare "mcp-" and the empty string; all give nullopt, so lookup is an exact
// match.
TEST(BuiltinConnectorIcon, OtherIdsHaveNone)
{
    for (const char* id : { "mcp-linear", "echo", "mcp-", "mcp-my-server", "", "bas", "bashx", "Bash", "slack",
             "mcp-slack ", "korvan-mail" })
        EXPECT_EQ(builtin_connector_icon(id), std::nullopt) << id;
}

// The expected list must stay in sorted order, because it is compared with the directory listing
// after that is sorted.
TEST(ConnectorImages, AreTheThirtyNineNamedSvgFiles)
{
    const std::vector<std::string> expected = { "13f-ai", "alphavantage", "alphaxiv", "asana-logo", "atlassian", "bash",
        "bigquery-logo", "brandfetch", "browser", "chembl", "chrome-devtools", "clinicaltrials", "databricks-logo",
        "datadog-logo", "dropbox", "figma", "filesystem", "github-logo", "google-drive", "grafana", "granola-ai",
        "greenhouse", "korvan-mail", "linear-logo", "luminance", "mcp", "open-targets", "pagerduty-logo", "papernexus",
        "polixis", "pubmed", "salesforce", "slack", "snowflake-logo", "sonos", "stripe", "tavily", "wispr-flow",
        "zendesk" };
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(kConnectorImages)) {
        // A file with another extension fails here and also adds its stem to found, so the list
        // comparison fails as well.
        EXPECT_EQ(entry.path().extension(), ".svg") << entry.path();
        found.push_back(entry.path().stem().string());
        const std::string svg = test::read_test_file(entry.path());
        EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << entry.path();
        EXPECT_TRUE(svg.ends_with("</svg>\n")) << entry.path();
        // Marks only: no text, scripts, links or embedded pictures.
        for (const char* forbidden : { "<text", "<script", "href", "<image", "<foreignObject" })
            EXPECT_EQ(svg.find(forbidden), std::string::npos) << entry.path() << " holds " << forbidden;
    }
    // directory_iterator gives no particular order, hence the sort before comparing.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

} // namespace
} // namespace zelvo::tools
