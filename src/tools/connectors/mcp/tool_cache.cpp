/*
 * Reads and writes the per-server cache of the last tool list. tool_cache_path builds the file
 * location, tool_cache_to_text serializes through tool_list_to_json, and tool_cache_from_text
 * parses strictly, taking each element either as an object with named members or as a seven-value
 * array. McpToolCache binds one account and server id; load turns every failure into an empty
 * list, while save logs its failure.
 */
#include "tools/connectors/mcp/tool_cache.h"

#include "core/files.h"
#include "core/json_read.h"
#include "core/log.h"
#include "paths/paths.h"
#include "tools/connectors/mcp/mcp_server_config.h"
#include "tools/registry/tool_policy.h"

namespace zelvo::tools::connectors::mcp {

namespace {

using core::Json;

// An optional member that may also be null; both mean absent.
template <typename Read>
auto read_nullable(const Json& object, std::string_view name, Read read) -> Result<std::optional<core::ReadValue<Read>>>
{
    // A null member returns nullopt here and never reaches read_optional_member, so null and
    // missing read the same.
    const Json* member = core::find_member(object, name);
    if (!member || member->is_null())
        return std::nullopt;
    return core::read_optional_member(object, name, read);
}

Result<Json> read_schema(const Json& value)
{
    // The schema is copied and its keys sorted, so members end up in ascending key order whatever
    // order the file holds.
    Json schema = value;
    core::sort_json_keys(schema);
    return schema;
}

// An element of the array form: the seven values in the writing order, "title", "read_only" and "open_world"
// null when absent.
Result<ToolDefinition> tool_from_array(const Json& value)
{
    // The length must be exactly 7; an array of 6 fails with "expected an array of 7 values, got
    // 6".
    if (value.size() != 7)
        return fail(Error(ErrorKind::Json, "expected an array of 7 values, got " + std::to_string(value.size())));
    // Wraps a reader's error with the position, e.g. "element 3" for a bad schema, and returns the
    // reader's result unchanged on success.
    auto element = [&](std::size_t index, auto read) {
        auto item = read(value[index]);
        if (!item)
            return decltype(item)(fail(std::move(item).error().with_context("element " + std::to_string(index))));
        return item;
    };
    // Adapts a reader so that null gives nullopt and any other value goes through the reader.
    auto nullable = [](auto read) {
        return [read](const Json& item) -> Result<std::optional<core::ReadValue<decltype(read)>>> {
            if (item.is_null())
                return std::nullopt;
            return TRY(read(item));
        };
    };
    ToolDefinition tool;
    tool.name = TRY(element(0, core::read_string));
    tool.title = TRY(element(1, nullable(core::read_string)));
    tool.description = TRY(element(2, core::read_string));
    tool.input_schema = TRY(element(3, read_schema));
    tool.read_only = TRY(element(4, nullable(core::read_bool)));
    tool.open_world = TRY(element(5, nullable(core::read_bool)));
    // Unlike the object form, the array form requires a policy at index 6.
    tool.policy = TRY(element(6, registry::tool_policy_from_json));
    return tool;
}

Result<ToolDefinition> tool_from_json(const Json& value)
{
    // Arrays take the positional form; any other value must be an object.
    if (value.is_array())
        return tool_from_array(value);
    TRY(core::expect_object(value));
    ToolDefinition tool;
    tool.name = TRY(core::read_required_member(value, "name", core::read_string));
    tool.title = TRY(read_nullable(value, "title", core::read_string));
    tool.description = TRY(core::read_required_member(value, "description", core::read_string));
    tool.input_schema = TRY(core::read_required_member(value, "input_schema", read_schema));
    tool.read_only = TRY(read_nullable(value, "read_only", core::read_bool));
    tool.open_world = TRY(read_nullable(value, "open_world", core::read_bool));
    // A missing policy reads as AutoApprove.
    tool.policy = TRY(core::read_optional_member(value, "policy", registry::tool_policy_from_json))
                      .value_or(ToolPolicy::AutoApprove);
    return tool;
}

} // namespace

Result<std::filesystem::path> tool_cache_path(const account::AccountId& account, std::string_view server_id)
{
    // The server id is checked before it becomes part of a filename, so an invalid id yields an
    // error and no path.
    TRY(validate_mcp_server_id(server_id));
    auto folder = TRY(paths::account_dir(account.view()));
    // E.g. server id "files" gives <account folder>/mcp_tools/files.json.
    return folder / "mcp_tools" / (std::string(server_id) + ".json");
}

Result<std::string> tool_cache_to_text(const std::vector<ToolDefinition>& tools)
{
    return core::to_pretty_json(tool_list_to_json(tools));
}

Result<std::vector<ToolDefinition>> tool_cache_from_text(std::string_view text)
{
    // The strict parser refuses a key given twice anywhere, so a repeated key fails the whole text.
    auto json = TRY(core::parse_strict_json(text));
    return core::read_list(json, tool_from_json);
}

McpToolCache::McpToolCache(account::AccountId account, std::string server_id)
    : m_account(std::move(account))
    , m_server_id(std::move(server_id))
{
}

// A failure at any step (path, read or parse) returns an empty list without logging, so a broken
// cache looks the same as no cache.
std::vector<ToolDefinition> McpToolCache::load() const
{
    auto path = tool_cache_path(m_account, m_server_id);
    if (!path)
        return {};
    auto text = core::read_file(*path);
    if (!text)
        return {};
    auto tools = tool_cache_from_text(*text);
    if (!tools)
        return {};
    return std::move(*tools);
}

void McpToolCache::save(const std::vector<ToolDefinition>& tools) const
{
    // The four fallible steps are collected in one lambda, so any failure reaches the single
    // warning below.
    auto written = [&]() -> Result<void> {
        auto path = TRY(tool_cache_path(m_account, m_server_id));
        // The mcp_tools folder may not exist yet, so it is created before the write.
        TRY(core::create_directories(path.parent_path()));
        auto text = TRY(tool_cache_to_text(tools));
        return core::write_file_atomically(path, text);
    }();
    if (!written)
        log::warn(kToolCacheLogTarget, "failed to cache MCP tools: {}", written.error().text());
}

} // namespace zelvo::tools::connectors::mcp
