#pragma once
// The pages' count of connectors: "telemetry:connector" when one is added or removed.

#include "shell/app.h"

#include <string_view>

namespace zelvo::app {

// Emits "telemetry:connector" {"action": `action` ("added" or "removed"), "kind": "catalog" for a catalogue
// connector, else "mcp"} to every page. The connector commands send it when a catalogue connector's first success
// was gained or lost, the tool-server commands when a server is added or removed. A failure to emit changes nothing
// of the caller's answer.
void send_connector_telemetry(const shell::App& app, std::string_view action, bool catalog);

} // namespace zelvo::app
