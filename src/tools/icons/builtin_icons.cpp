/*
 * Builds, once, a data URL for each connector in a fixed table by reading its SVG from the
 * front-end files embedded in the program and base64-encoding it, then answers lookups by a linear
 * scan of that table. The table and the URL vector run in parallel: entry i of one belongs to row
 * i of the other, and an empty URL marks a file that could not be read, which the lookup treats as
 * no icon.
 */
#include "tools/icons/builtin_icons.h"

#include "app_config/embedded.h"
#include "core/crypto.h"
#include "core/log.h"
#include "shell/assets.h"

#include <array>
#include <utility>
#include <vector>

namespace zelvo::tools {

namespace {

constexpr std::string_view kLogTarget = "zelvo_lib::tools::icons";

struct IconRow {
    std::string_view connector_id;
    std::string_view file; // under dist/images/connectors/
};

constexpr std::array<IconRow, 14> kIcons { {
    { "bash", "bash.svg" },
    { "browser", "browser.svg" },
    { "filesystem", "filesystem.svg" },
    { "luminance", "luminance.svg" },
    { "korvan_mail", "korvan-mail.svg" },
    { "mcp-slack", "slack.svg" },
    { "mcp-figma", "figma.svg" },
    { "mcp-atlassian", "atlassian.svg" },
    { "mcp-dropbox", "dropbox.svg" },
    { "mcp-greenhouse", "greenhouse.svg" },
    { "mcp-grafana", "grafana.svg" },
    { "mcp-zendesk", "zendesk.svg" },
    { "mcp-google-drive", "google-drive.svg" },
    { "mcp-chrome-devtools", "chrome-devtools.svg" },
} };

// The data URL of each row, in table order; empty when its file is missing from the build (a fault of the build,
// logged once).
std::vector<std::string> make_data_urls()
{
    const shell::EmbeddedAssets assets(app_config::embedded_files());
    std::vector<std::string> urls;
    urls.reserve(kIcons.size());
    for (const auto& row : kIcons) {
        const std::string path = "/images/connectors/" + std::string(row.file);
        const shell::EmbeddedFile* file = assets.find(path);
        // Starts as a failure so that a file absent from the embedded set and one whose content
        // cannot be read take the same logging path below.
        Result<std::string> svg = fail("not embedded");
        if (file)
            svg = shell::EmbeddedAssets::content(*file);
        if (!svg) {
            log::error(kLogTarget, "the icon {} cannot be read: {}", path, svg.error().text());
            // An empty entry rather than a skipped one keeps the vector aligned with kIcons, so
            // index i still belongs to row i.
            urls.emplace_back();
            continue;
        }
        urls.push_back("data:image/svg+xml;base64," + core::base64_encode(*svg));
    }
    return urls;
}

} // namespace

std::optional<std::string> builtin_connector_icon(std::string_view connector_id)
{
    // A function-local static: built on the first call, its initialisation guarded by the language
    // across threads, and never rebuilt, so a missing file is logged only once.
    static const std::vector<std::string> urls = make_data_urls();
    for (std::size_t i = 0; i < kIcons.size(); ++i) {
        // A row whose URL is empty is passed over rather than ending the search; with each id
        // listed once, that id then gives nullopt.
        if (kIcons[i].connector_id == connector_id && !urls[i].empty())
            return urls[i];
    }
    return std::nullopt;
}

} // namespace zelvo::tools
