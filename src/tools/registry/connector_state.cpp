/*
 * Converts the per-account connector state (disabled and once-succeeded connector ids, tool
 * policies, approval fingerprints, conversation exposure records) to and from JSON, and saves and
 * loads it as a file in the account folder. Writing produces the object form keyed by kStateKeys,
 * and reading also accepts a positional array form in the same order. Saving refuses a state too
 * large to read back and writes atomically. Loading answers an empty state on any error and moves
 * an unreadable file aside so its content is kept.
 */
#include "tools/registry/connector_state.h"

#include "core/files.h"
#include "core/json_read.h"
#include "core/log.h"
#include "crash/crash.h"
#include "paths/paths.h"

#include <array>
#include <chrono>
#include <system_error>

#include <fmt/chrono.h>

namespace zelvo::tools {

using core::Json;

namespace {

constexpr std::string_view kLogTarget = "zelvo_lib::tools";
// The order is read_field's field index and the array form's element position:
// "disabled_connectors" is element 0 and "exposed_conversations" element 5. The object form walks
// the same list.
constexpr std::array<std::string_view, 6> kStateKeys { "disabled_connectors", "tool_policies", "approved_tools",
    "always_allowed", "succeeded_once", "exposed_conversations" };

// Duplicates in the list collapse: ["a", "a", "b"] reads as {"a", "b"}.
Result<std::set<std::string>> read_id_set(const Json& value)
{
    auto list = TRY(core::read_string_list(value));
    return std::set<std::string>(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

// An object whose values `read` turns into T, keyed by text.
template <typename Read>
auto read_map(const Json& value, Read read) -> Result<std::map<std::string, core::ReadValue<Read>>>
{
    if (!value.is_object())
        return fail(core::json_type_error("an object", value));
    std::map<std::string, core::ReadValue<Read>> out;
    // The first member that fails stops the read, and its error names the key.
    for (const auto& [key, member] : value.items()) {
        auto item = read(member);
        if (!item)
            return fail(std::move(item).error().with_context("key `" + key + "`"));
        out[key] = std::move(*item);
    }
    return out;
}

Result<std::map<std::string, registry::ToolPolicy>> read_policies(const Json& value)
{
    return read_map(value, registry::tool_policy_from_json);
}

Result<std::map<std::string, std::string>> read_fingerprints(const Json& value)
{
    return read_map(value, core::read_string);
}

Result<std::uint64_t> read_u64(const Json& value)
{
    // Accepts an unsigned number or a signed integer of at least zero, so 5 passes while -1 and
    // 2.5 are refused before the conversion below.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return fail(core::json_type_error("an unsigned integer", value));
    return value.get<std::uint64_t>();
}

Result<Exposure> read_exposure(const Json& value)
{
    Exposure exposure;
    // The flags in element order; the object form's names below follow the same order, so "tools"
    // sets the connector flag.
    bool* flags[] = { &exposure.private_data, &exposure.mail, &exposure.web, &exposure.shell, &exposure.service,
        &exposure.connector };
    if (value.is_array()) {
        // Seven is the six flags plus seq. A shorter array leaves the later fields at their
        // defaults: [true] sets only private_data.
        if (value.size() > 7)
            return fail(Error(ErrorKind::Json, "an exposure record has at most 7 elements"));
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i < 6) {
                *flags[i] = TRY(core::read_bool(value[i]).map_error(
                    [&](Error e) { return e.with_context("element " + std::to_string(i)); }));
            } else {
                exposure.seq = TRY(read_u64(value[i]).map_error([](Error e) { return e.with_context("element 6"); }));
            }
        }
        return exposure;
    }
    if (!value.is_object())
        return fail(core::json_type_error("an object or an array", value));
    constexpr std::array<std::string_view, 6> names { "private", "mail", "web", "shell", "service", "tools" };
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (auto flag = TRY(core::read_optional_member(value, names[i], core::read_bool)))
            *flags[i] = *flag;
    }
    if (auto seq = TRY(core::read_optional_member(value, "seq", read_u64)))
        exposure.seq = *seq;
    return exposure;
}

// Reads field `index` of the state from `value`.
Result<void> read_field(ConnectorState& state, std::size_t index, const Json& value)
{
    // Callers pass only 0 to 5 (the array form has at most six elements, and the object form walks
    // kStateKeys), so the default case is index 5.
    switch (index) {
    case 0:
        state.disabled_connectors = TRY(read_id_set(value));
        return {};
    case 1:
        // Two levels: connector id, then tool name, then the policy.
        state.tool_policies = TRY(read_map(value, read_policies));
        return {};
    case 2:
        state.approved_tools = TRY(read_map(value, read_fingerprints));
        return {};
    case 3:
        state.always_allowed = TRY(read_map(value, read_fingerprints));
        return {};
    case 4:
        state.succeeded_once = TRY(read_id_set(value));
        return {};
    default:
        state.exposed_conversations = TRY(read_map(value, read_exposure));
        return {};
    }
}

// Connector id to an object of tool name to fingerprint text.
Json fingerprints_to_json(const std::map<std::string, std::map<std::string, std::string>>& maps)
{
    Json json = Json::object();
    for (const auto& [connector, tools] : maps) {
        Json inner = Json::object();
        for (const auto& [tool, fingerprint] : tools)
            inner[tool] = fingerprint;
        json[connector] = std::move(inner);
    }
    return json;
}

// "connector_state.json.corrupt-20261213T101500Z" beside the file.
std::filesystem::path corrupt_copy_path(const std::filesystem::path& file)
{
    // Cut to whole seconds so the stamp carries no fraction.
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return file.parent_path() / fmt::format("{}.corrupt-{:%Y%m%dT%H%M%SZ}", file.filename().string(), now);
}

} // namespace

Json connector_state_to_json(const ConnectorState& state)
{
    Json json = Json::object();
    // A std::set becomes a JSON array in ascending order.
    json["disabled_connectors"] = Json(state.disabled_connectors);
    Json policies = Json::object();
    for (const auto& [connector, tools] : state.tool_policies) {
        Json inner = Json::object();
        for (const auto& [tool, policy] : tools)
            inner[tool] = std::string(registry::tool_policy_name(policy));
        policies[connector] = std::move(inner);
    }
    json["tool_policies"] = std::move(policies);
    json["approved_tools"] = fingerprints_to_json(state.approved_tools);
    json["always_allowed"] = fingerprints_to_json(state.always_allowed);
    json["succeeded_once"] = Json(state.succeeded_once);
    Json conversations = Json::object();
    // Five flags and seq are written; no "tools" member is, so a reloaded record keeps the
    // connector flag at its default.
    for (const auto& [id, exposure] : state.exposed_conversations) {
        conversations[id]
            = Json { { "private", exposure.private_data }, { "mail", exposure.mail }, { "web", exposure.web },
                  { "shell", exposure.shell }, { "service", exposure.service }, { "seq", exposure.seq } };
    }
    json["exposed_conversations"] = std::move(conversations);
    return json;
}

Result<ConnectorState> connector_state_from_json(const Json& document)
{
    ConnectorState state;
    if (document.is_array()) {
        // A shorter array is allowed: the fields past its end keep their defaults.
        if (document.size() > kStateKeys.size())
            return fail(Error(ErrorKind::Json, "the connector state has at most 6 elements"));
        for (std::size_t i = 0; i < document.size(); ++i)
            TRY(read_field(state, i, document[i]).map_error([&](Error e) {
                return e.with_context("element " + std::to_string(i));
            }));
        return state;
    }
    if (!document.is_object())
        return fail(core::json_type_error("an object or an array", document));
    // Members not in kStateKeys are ignored, and absent ones keep their defaults.
    for (std::size_t i = 0; i < kStateKeys.size(); ++i) {
        if (const Json* member = core::find_member(document, kStateKeys[i]))
            TRY(read_field(state, i, *member).map_error([&](Error e) {
                return e.with_context("member `" + std::string(kStateKeys[i]) + "`");
            }));
    }
    return state;
}

Result<ConnectorState> parse_connector_state(std::string_view text)
{
    auto document = TRY(core::parse_strict_json(text));
    return connector_state_from_json(document);
}

Result<std::filesystem::path> connector_state_path(const account::AccountId& account)
{
    return TRY(paths::account_dir(account.view())) / kConnectorStateFileName;
}

Result<void> save_connector_state(const account::AccountId& account, const ConnectorState& state)
{
    auto path = TRY(connector_state_path(account));
    TRY(core::create_directories(path.parent_path()));
    auto text = core::to_pretty_json(connector_state_to_json(state));
    // A serialisation failure is reported and returned before anything is written, so the existing
    // file stays as it was.
    if (!text) {
        crash::send_crash_message("zelvo.config", "Connector state save failed");
        return fail(std::move(text).error());
    }
    // The loader reads at most core::kMaxReadBytes: a larger file would be lost at the next start.
    TRY(core::require_readable_size(kConnectorStateFileName, text->size()));
    return core::write_file_atomically(
        path, *text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Every failure is logged and answered with an empty state, so a start never stops on this file.
ConnectorState load_connector_state(const account::AccountId& account)
{
    auto path = connector_state_path(account);
    if (!path) {
        log::error(kLogTarget, "failed to load connector state: {}", path.error().text());
        return {};
    }
    auto text = core::read_file_if_exists(*path);
    if (!text) {
        log::error(kLogTarget, "failed to load connector state: {}", text.error().text());
        return {};
    }
    // No file yet: the empty state, without a log line.
    if (!*text)
        return {};
    auto state = parse_connector_state(**text);
    if (state)
        return std::move(*state);

    // The unreadable file is renamed aside rather than left in place, so the next save does not
    // overwrite it. When the rename fails, the file stays and the empty state is still answered.
    crash::send_crash_message("zelvo.config", "Connector state load failed");
    log::error(kLogTarget, "failed to load connector state: {}", state.error().text());
    auto copy = corrupt_copy_path(*path);
    std::error_code renamed;
    std::filesystem::rename(*path, copy, renamed);
    if (renamed)
        log::warn(kLogTarget, "could not keep the unreadable connector state as {}: {}", copy.filename().string(),
            renamed.message());
    else
        log::warn(kLogTarget, "kept the unreadable connector state as {}", copy.filename().string());
    return {};
}

} // namespace zelvo::tools
