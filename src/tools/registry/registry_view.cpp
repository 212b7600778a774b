#include "tools/registry/registry_view.h"

#include "core/text.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::tools {

using core::Json;

// What the state says about one connector's tools, as one manifest was made with it.
struct ManifestDecisions {
    std::map<std::string, ToolPolicy> policies;
    std::map<std::string, std::string> approved;
    std::map<std::string, std::string> always_allowed;
    bool enabled { true };
    bool succeeded_once { false };

    bool operator==(const ManifestDecisions&) const = default;
};

// The kept manifest texts of one registry. Only connector_manifests reads or changes them, under `mutex`.
class ManifestTexts {
public:
    // One connector's manifest text and everything it was made of.
    struct Kept {
        std::shared_ptr<Connector> connector;
        ConnectorDescriptor descriptor;
        bool credentials { false };
        bool session { false };
        std::optional<std::string> status;
        std::optional<ConnectorActivity> activity;
        std::shared_ptr<const std::vector<ToolDefinition>> tools;
        ManifestDecisions decisions;
        std::string text;
    };

    std::mutex mutex;
    std::map<std::string, Kept, std::less<>> kept; // by connector id; the connectors of the last view
};

std::shared_ptr<ManifestTexts> make_manifest_texts()
{
    return std::make_shared<ManifestTexts>();
}

namespace {

constexpr std::string_view kReadDescription
    = "Read a bounded page of a previously completed tool's output using its result_id. This never reruns the "
      "original tool, including writes. The limit counts UTF-8 content bytes, excluding the page header. Offsets "
      "are UTF-8 bytes; follow next_offset until null. References expire on logout, restart or cache eviction. If "
      "unavailable, narrow a read-only source query; never repeat a write to recover output.";

using Kept = ManifestTexts::Kept;

template <class Map> const typename Map::mapped_type* decisions_entry(const Map& map, const std::string& id)
{
    auto found = map.find(id);
    return found == map.end() ? nullptr : &found->second;
}

template <class Entries> bool same_entries(const Entries* stored, const Entries& kept)
{
    return stored ? *stored == kept : kept.empty();
}

// Whether the state still says about `id` what `kept` says; compared in place, under one hold of the state lock.
bool decisions_unchanged(const ToolRegistry& registry, const std::string& id, const ManifestDecisions& kept)
{
    return registry.read_state([&](const ConnectorState& state) {
        return same_entries(decisions_entry(state.tool_policies, id), kept.policies)
            && same_entries(decisions_entry(state.approved_tools, id), kept.approved)
            && same_entries(decisions_entry(state.always_allowed, id), kept.always_allowed)
            && kept.enabled == !state.disabled_connectors.contains(id)
            && kept.succeeded_once == state.succeeded_once.contains(id);
    });
}

ManifestDecisions decisions_of(const ToolRegistry& registry, const std::string& id)
{
    return registry.read_state([&](const ConnectorState& state) {
        ManifestDecisions decisions;
        if (const auto* policies = decisions_entry(state.tool_policies, id))
            decisions.policies = *policies;
        if (const auto* approved = decisions_entry(state.approved_tools, id))
            decisions.approved = *approved;
        if (const auto* always = decisions_entry(state.always_allowed, id))
            decisions.always_allowed = *always;
        decisions.enabled = !state.disabled_connectors.contains(id);
        decisions.succeeded_once = state.succeeded_once.contains(id);
        return decisions;
    });
}

// Everything a connector's manifest is made of except its decisions, asked of the connector and the registry now.
Kept inputs_of(const ToolRegistry& registry, const std::shared_ptr<Connector>& connector)
{
    Kept inputs;
    inputs.connector = connector;
    inputs.descriptor = connector->descriptor();
    inputs.credentials = connector->setup() != nullptr;
    inputs.session = connector->session() != nullptr;
    inputs.status = connector->status();
    inputs.activity = registry.activity(connector->id());
    inputs.tools = connector->shared_tools();
    return inputs;
}

bool same_inputs(const Kept& kept, const Kept& now)
{
    return kept.connector == now.connector && kept.descriptor == now.descriptor && kept.credentials == now.credentials
        && kept.session == now.session && kept.status == now.status && kept.activity == now.activity
        && (kept.tools == now.tools || *kept.tools == *now.tools);
}

// Appends JSON to one text exactly as Json::dump() writes it: compact, non-ASCII characters as they are, the
// escapes nlohmann writes, and nlohmann's own error (a Json::exception) for a text that is not valid UTF-8.
class ManifestWriter {
public:
    explicit ManifestWriter(std::string& out)
        : m_out(out)
        , m_values(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::strict)
    {
    }

    ManifestWriter& raw(std::string_view text)
    {
        m_out.append(text);
        return *this;
    }

    ManifestWriter& boolean(bool value) { return raw(value ? "true" : "false"); }

    ManifestWriter& value(const Json& value)
    {
        m_values.dump(value, false, false, 0);
        return *this;
    }

    ManifestWriter& string(std::string_view text)
    {
        static constexpr char kHex[] = "0123456789abcdef";
        // Not UTF-8: the serializer writes what it would write, or throws what it would throw.
        if (!core::is_valid_utf8(text))
            return value(Json(std::string(text)));
        m_out.push_back('"');
        std::size_t copied = 0; // the bytes before this index are in the text already
        for (std::size_t i = 0; i < text.size();) {
            const auto byte = static_cast<unsigned char>(text[i]);
            // Non-ASCII bytes (valid UTF-8, checked above) are written as they are.
            if (byte >= 0x80 || (byte >= 0x20 && byte != '"' && byte != '\\')) {
                ++i;
                continue;
            }
            m_out.append(text.data() + copied, i - copied);
            switch (byte) {
            case '"':
                m_out.append("\\\"");
                break;
            case '\\':
                m_out.append("\\\\");
                break;
            case '\b':
                m_out.append("\\b");
                break;
            case '\t':
                m_out.append("\\t");
                break;
            case '\n':
                m_out.append("\\n");
                break;
            case '\f':
                m_out.append("\\f");
                break;
            case '\r':
                m_out.append("\\r");
                break;
            default:
                m_out.append("\\u00");
                m_out.push_back(kHex[byte >> 4]);
                m_out.push_back(kHex[byte & 0xF]);
            }
            copied = ++i;
        }
        m_out.append(text.data() + copied, text.size() - copied);
        m_out.push_back('"');
        return *this;
    }

    // {"state": state} or {"state": state, key: text}.
    ManifestWriter& state_object(std::string_view state, std::string_view key = {}, std::string_view text = {})
    {
        raw("{\"state\":").string(state);
        if (!key.empty())
            raw(",\"").raw(key).raw("\":").string(text);
        return raw("}");
    }

    // As tool_definition_to_json writes it, with `policy` in the place of the definition's own policy.
    ManifestWriter& tool(const ToolDefinition& tool, ToolPolicy policy)
    {
        raw("{\"name\":").string(tool.name);
        if (tool.title)
            raw(",\"title\":").string(*tool.title);
        raw(",\"description\":").string(tool.description);
        raw(",\"input_schema\":").value(tool.input_schema);
        if (tool.read_only)
            raw(",\"read_only\":").boolean(*tool.read_only);
        if (tool.open_world)
            raw(",\"open_world\":").boolean(*tool.open_world);
        return raw(",\"policy\":").string(registry::tool_policy_name(policy)).raw("}");
    }

private:
    std::string& m_out;
    nlohmann::detail::serializer<Json> m_values;
};

// The manifest text of one connector from `kept`'s inputs and decisions. May record a first approval fingerprint
// in the state (and in kept.decisions, so they stay what the state says); `recorded` then becomes true.
std::string manifest_text(ToolRegistry& registry, Kept& kept, bool& recorded)
{
    const Connector& connector = *kept.connector;
    const std::string id(connector.id());
    const ConnectorDescriptor& descriptor = kept.descriptor;
    ManifestDecisions& decisions = kept.decisions;

    std::string text;
    ManifestWriter out(text);
    out.raw("{\"id\":").string(descriptor.id).raw(",\"display_name\":").string(descriptor.display_name);
    if (descriptor.description)
        out.raw(",\"description\":").string(*descriptor.description);
    out.raw(",\"version\":").string(descriptor.version).raw(",\"icon\":");
    if (descriptor.icon)
        out.string(*descriptor.icon);
    else
        out.raw("null");
    out.raw(",\"auth\":").value(connector_auth_to_json(descriptor.auth));
    out.raw(",\"capabilities\":{\"credentials\":").boolean(kept.credentials);
    out.raw(",\"session\":").boolean(kept.session).raw("},\"tools\":[");

    std::vector<const std::string*> always;
    bool first = true;
    for (const auto& tool : *kept.tools) {
        // The fingerprint only matters where a decision holds for this definition; it is asked once, when needed.
        std::optional<std::optional<std::string>> fingerprint;
        auto fingerprint_of = [&]() -> const std::optional<std::string>& {
            if (!fingerprint)
                fingerprint = connector.tool_fingerprint(tool.name);
            return *fingerprint;
        };
        ToolPolicy policy = tool.policy;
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
                always.push_back(&tool.name);
        if (!first)
            out.raw(",");
        first = false;
        out.tool(tool, policy);
    }
    out.raw("]");
    if (!always.empty()) {
        out.raw(",\"always_allowed\":[");
        for (std::size_t i = 0; i < always.size(); ++i)
            out.raw(i == 0 ? "" : ",").string(*always[i]);
        out.raw("]");
    }
    out.raw(",\"enabled\":").boolean(decisions.enabled).raw(",\"readiness\":");
    if (kept.status)
        out.state_object("blocked", "reason", *kept.status);
    else
        out.state_object("ready");

    const auto& activity = kept.activity;
    const bool failed = activity && activity->kind == ConnectorActivity::Kind::Failed;
    const bool neither = !kept.credentials && !kept.session;
    out.raw(",\"activity\":");
    if (neither)
        out.raw("null");
    else if (failed)
        out.state_object("failed", "error", activity->message);
    else if (activity && activity->kind == ConnectorActivity::Kind::Succeeded)
        out.state_object("succeeded");
    else
        out.state_object("untried");

    out.raw(",\"status\":");
    if (kept.status)
        out.state_object("not_ready", "reason", *kept.status);
    else if (neither)
        out.state_object("ready");
    else if (decisions.succeeded_once)
        failed ? out.state_object("warning", "error", activity->message) : out.state_object("ready");
    else
        out.state_object("not_ready", "reason", failed ? std::string_view(activity->message) : "Not connected yet");
    out.raw("}");
    return text;
}

} // namespace

ConnectorManifests connector_manifests(ToolRegistry& registry)
{
    ConnectorManifests view { std::string(), false };
    ManifestTexts& texts = registry.manifest_texts();
    std::lock_guard lock(texts.mutex);
    std::map<std::string, Kept, std::less<>> now; // becomes the kept texts: the connectors of this view
    std::vector<const std::string*> parts;
    std::size_t size = 2;
    try {
        for (const auto& entry : registry.list_connectors()) {
            std::string id(entry->connector->id());
            Kept inputs = inputs_of(registry, entry->connector);
            auto held = texts.kept.find(id);
            Kept* made = nullptr;
            if (held != texts.kept.end() && same_inputs(held->second, inputs)
                && decisions_unchanged(registry, id, held->second.decisions)) {
                held->second.tools = std::move(inputs.tools); // equal; the list the connector holds now
                made = &now.insert_or_assign(std::move(id), std::move(held->second)).first->second;
            } else {
                inputs.decisions = decisions_of(registry, id);
                inputs.text = manifest_text(registry, inputs, view.recorded_fingerprint);
                made = &now.insert_or_assign(std::move(id), std::move(inputs)).first->second;
            }
            parts.push_back(&made->text);
            size += made->text.size() + 1;
        }
    } catch (const Json::exception& e) {
        // A text that is not UTF-8: the reply fails as writing it with nlohmann fails. Kept texts may have moved
        // into `now`; none is kept, so the next view makes every text anew.
        texts.kept.clear();
        view.text = fail(Error(ErrorKind::Json, e.what()));
        return view;
    }
    std::string& text = *view.text;
    text.reserve(size);
    text.push_back('[');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            text.push_back(',');
        text.append(*parts[i]);
    }
    text.push_back(']');
    texts.kept = std::move(now);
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
