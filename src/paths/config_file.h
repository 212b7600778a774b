#pragma once
// The convention for the small JSON configuration files in the configuration and account folders: read whole,
// a missing file means defaults, written whole and pretty-printed. Each owner gives its own texts.

#include "core/json.h"
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace zelvo::paths {

struct ConfigFileTexts {
    std::string_view read_failed; // "Failed to read settings"
    std::string_view parse_failed; // "Failed to parse settings"
    std::string_view create_failed; // "Failed to create settings directory"
    std::string_view serialize_failed; // "Failed to serialize settings"
    std::string_view write_failed; // "Failed to write settings"
    std::string_view crash_load; // crash-report message sent (category "zelvo.config") on a parse failure
    std::string_view crash_save; // crash-report message sent on a serialisation failure
};

// The file's JSON value, or std::nullopt when the file does not exist (or cannot even be examined).
// A file that exists but cannot be read gives "<read_failed>: <system text>": also one that is no regular file
// ("not a regular file"; opening it never blocks), one of more than 16 MiB ("file too large", refused before it
// is read) and one that is not UTF-8 ("stream did not contain valid UTF-8"). One that does not parse gives
// "<parse_failed>: <reader text with line and column>" after the crash-report message.
Result<std::optional<core::Json>> load_config_json(const std::filesystem::path& file, const ConfigFileTexts& texts);

// A shape error found by the owner after parsing: sends the crash-report message and returns
// "<parse_failed>: <detail>".
Error config_parse_error(const ConfigFileTexts& texts, const Error& detail);

// Creates the parent folders, writes the pretty JSON text whole (temporary file, then rename). Texts as above.
Result<void> save_config_json(const std::filesystem::path& file, const core::Json& value, const ConfigFileTexts& texts);

} // namespace zelvo::paths
