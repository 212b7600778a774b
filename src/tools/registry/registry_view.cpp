#include "tools/registry/registry_view.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::tools {

namespace {

using core::Json;

constexpr std::string_view kReadDescription
    = "Read a bounded page of a previously completed tool's output using its result_id. This never reruns the "
      "original tool, including writes. The limit counts UTF-8 content bytes, excluding the page header. Offsets "
      "are UTF-8 bytes; follow next_offset until null. References expire on logout, restart or cache eviction. If "
      "unavailable, narrow a read-only source query; never repeat a write to recover output.";

// What the state says about one connector's tools, copied under one hold of the state lock.
struct ConnectorDecisions {
    std::map<std::string, ToolPolicy> policies;
    std::map<std::string, std::string> approved;
    std::map<std::string, std::string> always_allowed;
    bool enabled { true };
    bool succeeded_once { false };
};

template <class Map> auto entries_of(const Map& map, const std::string& id)
{
    auto found = map.find(id);
    return found == map.end() ? typename Map::mapped_type {} : found->second;
}

ConnectorDecisions decisions_of(const ToolRegistry& registry, const std::string& id)
{
    return registry.read_state([&](const ConnectorState& state) {
        ConnectorDecisions decisions;
        decisions.policies = entries_of(state.tool_policies, id);
        decisions.approved = entries_of(state.approved_tools, id);
        decisions.always_allowed = entries_of(state.always_allowed, id);
        decisions.enabled = !state.disabled_connectors.contains(id);
        decisions.succeeded_once = state.succeeded_once.contains(id);
        return decisions;
    });
}

Json state_object(std::string_view state)
{
    Json object = Json::object();
    object["state"] = state;
    return object;
}

Json state_object(std::string_view state, std::string_view key, const std::string& text)
{
    Json object = state_object(state);
    object[std::string(key)] = text;
    return object;
}

Json manifest_of(ToolRegistry& registry, const RegisteredConnector& entry, bool& recorded)
{
    const Connector& connector = *entry.connector;
    const std::string id(connector.id());
    const ConnectorDescriptor descriptor = connector.descriptor();
    const bool credentials = connector.setup() != nullptr;
    const bool session = connector.session() != nullptr;
    const std::optional<std::string> status = connector.status();
    const std::optional<ConnectorActivity> activity = registry.activity(id);
    ConnectorDecisions decisions = decisions_of(registry, id);

    const auto tools = connector.shared_tools();
    Json tool_list = Json::array();
    Json always = Json::array();
    for (const auto& tool : *tools) {
        // The fingerprint only matters where a decision holds for this definition; it is asked once, when needed.
        std::optional<std::optional<std::string>> fingerprint;
        auto fingerprint_of = [&]() -> const std::optional<std::string>& {
            if (!fingerprint)
                fingerprint = connector.tool_fingerprint(tool.name);
            return *fingerprint;
        };
        std::optional<ToolPolicy> policy;
        if (auto stored = decisions.policies.find(tool.name); stored != decisions.policies.end()) {
            bool counts = true;
            if (stored->second == ToolPolicy::AutoApprove && fingerprint_of()) {
                const std::string& current = *fingerprint_of();
                if (auto known = decisions.approved.find(tool.name); known != decisions.approved.end()) {
                    counts = known->second == current;
                } else {
                    // The first look at an approved tool server tool records the definition the approval holds for.
                    registry.change_state(
                        [&](ConnectorState& state) { state.approved_tools[id].emplace(tool.name, current); });
                    decisions.approved.emplace(tool.name, current);
                    recorded = true;
                }
            }
            if (counts)
                policy = stored->second;
        }
        if (auto allowed = decisions.always_allowed.find(tool.name); allowed != decisions.always_allowed.end())
            if (!fingerprint_of() || allowed->second == *fingerprint_of())
                always.push_back(tool.name);
        Json entry = tool_definition_to_json(tool);
        if (policy) // in the place the definition's own policy takes
            entry["policy"] = std::string(registry::tool_policy_name(*policy));
        tool_list.push_back(std::move(entry));
    }

    Json manifest = connector_descriptor_to_json(descriptor);
    Json capabilities = Json::object();
    capabilities["credentials"] = credentials;
    capabilities["session"] = session;
    manifest["capabilities"] = std::move(capabilities);
    manifest["tools"] = std::move(tool_list);
    if (!always.empty())
        manifest["always_allowed"] = std::move(always);
    manifest["enabled"] = decisions.enabled;
    manifest["readiness"] = status ? state_object("blocked", "reason", *status) : state_object("ready");

    const bool failed = activity && activity->kind == ConnectorActivity::Kind::Failed;
    if (!credentials && !session)
        manifest["activity"] = nullptr;
    else if (failed)
        manifest["activity"] = state_object("failed", "error", activity->message);
    else if (activity && activity->kind == ConnectorActivity::Kind::Succeeded)
        manifest["activity"] = state_object("succeeded");
    else
        manifest["activity"] = state_object("untried");

    if (status)
        manifest["status"] = state_object("not_ready", "reason", *status);
    else if (!credentials && !session)
        manifest["status"] = state_object("ready");
    else if (decisions.succeeded_once)
        manifest["status"] = failed ? state_object("warning", "error", activity->message) : state_object("ready");
    else
        manifest["status"] = state_object("not_ready", "reason", failed ? activity->message : "Not connected yet");
    return manifest;
}

} // namespace

ConnectorManifests connector_manifests(ToolRegistry& registry)
{
    ConnectorManifests view { Json::array(), false };
    for (const auto& entry : registry.list_connectors())
        view.manifests.push_back(manifest_of(registry, *entry, view.recorded_fingerprint));
    return view;
}

Json builtin_tools(const ToolRegistry& registry)
{
    Json tools = Json::array();
    if (!registry.result_store()->is_active())
        return tools;
    ToolDefinition read;
    read.name = "tool_results__read";
    read.description = kReadDescription;
    read.input_schema = Json {
        { "properties",
            { { "limit", { { "default", 16000 }, { "maximum", 16000 }, { "minimum", 1 }, { "type", "integer" } } },
                { "offset", { { "default", 0 }, { "minimum", 0 }, { "type", "integer" } } },
                { "result_id", { { "type", "string" } } } } },
        { "required", { "result_id" } }, { "type", "object" }
    };
    read.read_only = true;
    read.policy = ToolPolicy::AutoApprove;
    tools.push_back(tool_definition_to_json(read));
    return tools;
}

} // namespace zelvo::tools
