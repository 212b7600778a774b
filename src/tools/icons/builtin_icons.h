#pragma once
// The icons of the built-in connectors and of the best-known tool server presets, compiled into the program with
// the other front-end files (dist/images/connectors/). Connector descriptors carry them as data URLs.

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::tools {

// The icon of a connector id as "data:image/svg+xml;base64,<standard base64 of the SVG file>", for the fourteen
// ids that have one: bash, browser, filesystem, luminance, korvan_mail, and the presets mcp-slack, mcp-figma,
// mcp-atlassian, mcp-dropbox, mcp-greenhouse, mcp-grafana, mcp-zendesk, mcp-google-drive, mcp-chrome-devtools.
// Ids are compared byte for byte as a whole; any other id has none. The URLs are made once, on the first call;
// any thread.
std::optional<std::string> builtin_connector_icon(std::string_view connector_id);

} // namespace zelvo::tools
