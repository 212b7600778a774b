#pragma once
// The ids of the tool servers that are experimental presets. One list for the native side and the pages: the
// data file webview/shared/experimental-connector-presets.json (a JSON array of strings), embedded in the
// program as text when it is built and compiled into the page scripts from the same file.

#include "core/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::feature_flags {

// The preset ids in the file's order ("slack", "google-drive", "bigquery", "polixis"). The embedded text is
// parsed once, on the first call, and kept for the life of the process. Any thread.
// A text that is not a JSON array of strings stops the process (crash::fatal) with
// "experimental connector presets must be a JSON array of server IDs".
const std::vector<std::string>& experimental_connector_presets();

// Whether `server_id` equals one of the preset ids byte for byte.
bool is_experimental_server(std::string_view server_id);

// The ids of a presets text; the error is the reader's message. Pure.
Result<std::vector<std::string>> connector_presets_from_text(std::string_view text);

// connector_presets_from_text, or the fatal stop described above. For experimental_connector_presets.
std::vector<std::string> connector_presets_or_fatal(std::string_view text);

} // namespace zelvo::feature_flags
