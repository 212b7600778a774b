/*
 * Parses the embedded preset list once and answers membership questions against it. Text becomes
 * ids through the strict JSON parser and the string-list reader. A bad text stops the process
 * rather than yielding an empty list.
 */
#include "feature_flags/experimental_presets.h"

#include "core/json.h"
#include "core/json_read.h"
#include "crash/crash.h"
#include "feature_flags/experimental_connector_presets_text.h"

#include <algorithm>

namespace zelvo::feature_flags {

Result<std::vector<std::string>> connector_presets_from_text(std::string_view text)
{
    auto json = TRY(core::parse_strict_json(text));
    return core::read_string_list(json);
}

std::vector<std::string> connector_presets_or_fatal(std::string_view text)
{
    auto presets = connector_presets_from_text(text);
    if (!presets)
        crash::fatal("experimental connector presets must be a JSON array of server IDs");
    return std::move(*presets);
}

const std::vector<std::string>& experimental_connector_presets()
{
    // A function-local static is initialised once, with thread-safe initialisation, on the first
    // call; later calls return the same vector.
    static const std::vector<std::string> presets = connector_presets_or_fatal(kExperimentalConnectorPresetsText);
    return presets;
}

bool is_experimental_server(std::string_view server_id)
{
    const auto& presets = experimental_connector_presets();
    return std::find(presets.begin(), presets.end(), server_id) != presets.end();
}

} // namespace zelvo::feature_flags
