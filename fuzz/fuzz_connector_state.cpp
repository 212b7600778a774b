// The reader of "connector_state.json", on any bytes.
//
// Properties:
// - it never crashes, and a refusal says what is wrong;
// - a state it accepts writes as the file's JSON (connector_state_to_json, in the pretty form the file is saved
//   in), reads back as the same state, and writes again as the same bytes. The exposure flag "tools" is read but
//   never written, so it is compared as false.

#include "core/json.h"
#include "fuzz_check.h"
#include "tools/registry/connector_state.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace zelvo;
using fuzz::require;

// The state as it is written: the in-memory-only exposure flag cleared.
tools::ConnectorState as_written(tools::ConnectorState state)
{
    for (auto& [conversation, exposure] : state.exposed_conversations)
        exposure.connector = false;
    return state;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto state = tools::parse_connector_state(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!state) {
        require(!state.error().text().empty(), "a refusal says what is wrong");
        return 0;
    }

    auto written = core::to_pretty_json(tools::connector_state_to_json(*state));
    require(written.has_value(), "an accepted state writes as JSON");
    auto read_back = tools::parse_connector_state(*written);
    require(read_back.has_value(), "a written state reads back");
    require(*read_back == as_written(std::move(*state)), "a written state reads back unchanged");
    auto rewritten = core::to_pretty_json(tools::connector_state_to_json(*read_back));
    require(rewritten.has_value() && *rewritten == *written, "a state read back writes the same bytes");
    return 0;
}
