/*
 * Emits one connector telemetry event per call from a fresh payload of action and kind, and keeps
 * no state between calls.
 */
#include "app/connector_telemetry.h"

#include "app_config/event_names.h"
#include "core/json.h"

namespace zelvo::app {

void send_connector_telemetry(const shell::App& app, std::string_view action, bool catalog)
{
    core::Json payload = core::Json::object();
    payload["action"] = action;
    payload["kind"] = catalog ? "catalog" : "mcp";
    // The payload goes out under the shared event name.
    app.emit(app_config::kConnectorTelemetryEvent, payload);
}

} // namespace zelvo::app
