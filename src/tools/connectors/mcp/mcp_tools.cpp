/*
 * Turns a server's listed tool objects into checked ToolDefinitions, cleans each of invisible
 * characters and sets its approval policy, drops names listed more than once, trims tool call
 * results to the members the dispatch reads, and rates what a tool exposes. convert_server_tools
 * validates each listed object and passes it through clean_tool_definition. prepare_tool_list
 * applies the same cleaning to a cached list and then hands it to drop_duplicate_tools. The vetted
 * flag feeds both the policy and the exposure. The read_only and open_world hints count only when
 * they hold exactly true or exactly false, so an absent hint always gives the stricter answer.
 */
#include "tools/connectors/mcp/mcp_tools.h"

#include "core/log.h"
#include "tools/connectors/mcp/mcp_connector.h"
#include "tools/sanitizer/invisible_chars.h"

#include <map>
#include <string>
#include <utility>

namespace zelvo::tools::connectors::mcp {

using core::Json;

ToolDefinition clean_tool_definition(ToolDefinition tool, bool vetted)
{
    // read_only is optional, and an absent value does not compare equal to true, so a vetted
    // server's tool without readOnlyHint still gets Ask.
    tool.policy = vetted && tool.read_only == true ? ToolPolicy::AutoApprove : ToolPolicy::Ask;
    tool.description = strip_invisible_chars(tool.description);
    if (tool.title)
        tool.title = strip_invisible_chars(*tool.title);
    // The same stripping is applied throughout the input schema, not only to the description and
    // title.
    sanitize_json_strings(tool.input_schema, [](std::string_view text) { return strip_invisible_chars(text); });
    return tool;
}

// Counting before filtering removes every copy of a repeated name: names a, b, a keep only b, and
// a is logged once with count 2. Warnings come in ascending name order because they are read from
// the map.
std::vector<ToolDefinition> drop_duplicate_tools(std::string_view server_id, std::vector<ToolDefinition> tools)
{
    std::map<std::string, std::size_t, std::less<>> counts;
    for (const auto& tool : tools)
        ++counts[tool.name];
    std::vector<ToolDefinition> kept;
    kept.reserve(tools.size());
    for (auto& tool : tools) {
        // Every name was already counted above, so this lookup never inserts.
        if (counts[tool.name] == 1)
            kept.push_back(std::move(tool));
    }
    for (const auto& [name, count] : counts) {
        if (count > 1)
            log::warn(kMcpLogTarget, "mcp-{}: dropped tool {}, listed {} times", server_id, name, count);
    }
    return kept;
}

std::vector<ToolDefinition> prepare_tool_list(
    std::string_view server_id, std::vector<ToolDefinition> tools, bool vetted)
{
    // Cleaning leaves names unchanged, so doing it before deduplication does not change which
    // tools are dropped.
    for (auto& tool : tools)
        tool = clean_tool_definition(std::move(tool), vetted);
    return drop_duplicate_tools(server_id, std::move(tools));
}

namespace {

Error tool_shape_error(std::size_t index, std::string_view what)
{
    // The position is 1-based: index 0 gives "tool 1 of the list is not an object".
    return Error(ErrorKind::Json, "tool " + std::to_string(index + 1) + " of the list " + std::string(what));
}

// A member that may be absent or null; present with another type than `is_type` wants is an error.
template <class Check>
Result<const Json*> optional_member(
    const Json& object, std::string_view key, Check is_type, std::size_t index, std::string_view expected)
{
    auto found = object.find(key);
    // Absent and null both read as nullptr with no error; only a present value of the wrong type
    // fails.
    if (found == object.end() || found->is_null())
        return nullptr;
    if (!is_type(*found))
        return fail(tool_shape_error(index, "has a \"" + std::string(key) + "\" that is not " + std::string(expected)));
    return &*found;
}

} // namespace

Result<std::vector<ToolDefinition>> convert_server_tools(const std::vector<Json>& listed, bool vetted)
{
    const auto is_string = [](const Json& value) { return value.is_string(); };
    const auto is_object = [](const Json& value) { return value.is_object(); };
    const auto is_boolean = [](const Json& value) { return value.is_boolean(); };
    std::vector<ToolDefinition> tools;
    tools.reserve(listed.size());
    for (std::size_t index = 0; index < listed.size(); ++index) {
        const Json& tool = listed[index];
        // The first malformed entry fails the whole list; no partial list is returned.
        if (!tool.is_object())
            return fail(tool_shape_error(index, "is not an object"));
        auto name = tool.find("name");
        if (name == tool.end() || !name->is_string())
            return fail(tool_shape_error(index, "has no \"name\" text"));
        auto schema = tool.find("inputSchema");
        if (schema == tool.end() || !schema->is_object())
            return fail(tool_shape_error(index, "has no \"inputSchema\" object"));
        auto title = TRY(optional_member(tool, "title", is_string, index, "a text"));
        auto description = TRY(optional_member(tool, "description", is_string, index, "a text"));
        auto annotations = TRY(optional_member(tool, "annotations", is_object, index, "an object"));
        // Title starts unset so that the top-level title, set below, takes precedence over the
        // annotations' title.
        ToolDefinition definition {
            .name = name->get<std::string>(),
            .title = std::nullopt,
            .description = description ? description->get<std::string>() : std::string(),
            .input_schema = *schema,
            .read_only = std::nullopt,
            .open_world = std::nullopt,
            .policy = ToolPolicy::Ask,
        };
        if (title)
            definition.title = title->get<std::string>();
        if (annotations) {
            auto annotated_title = TRY(optional_member(*annotations, "title", is_string, index, "a text"));
            auto read_only = TRY(optional_member(*annotations, "readOnlyHint", is_boolean, index, "a boolean"));
            auto open_world = TRY(optional_member(*annotations, "openWorldHint", is_boolean, index, "a boolean"));
            // The annotations' title is used only when the tool has no top-level title.
            if (!definition.title && annotated_title)
                definition.title = annotated_title->get<std::string>();
            // A hint that is absent or null stays nullopt, which later counts as neither read-only
            // nor closed-world.
            if (read_only)
                definition.read_only = read_only->get<bool>();
            if (open_world)
                definition.open_world = open_world->get<bool>();
        }
        tools.push_back(clean_tool_definition(std::move(definition), vetted));
    }
    return tools;
}

Json shape_call_result(Json answer)
{
    // A non-object answer becomes an empty object, so even its content is lost.
    if (!answer.is_object())
        return Json::object();
    // The answer is shaped where it lies: the members of other names go, the kept ones stay where they are.
    auto& members = answer.get_ref<Json::object_t&>();
    // erase returns the following member, so the iterator advances only when a member is kept.
    for (auto member = members.begin(); member != members.end();) {
        const std::string& key = member->first;
        if (key == "content" || key == "isError" || key == "resultType" || key == "structuredContent")
            ++member;
        else
            member = members.erase(member);
    }
    // Nested objects are sorted too, as the header states for every object in the result.
    core::sort_json_keys(answer);
    return answer;
}

ToolExposure mcp_tool_exposure(const std::vector<ToolDefinition>& tools, std::string_view tool_name, bool vetted)
{
    bool sends_out = true;
    for (const auto& tool : tools) {
        if (tool.name == tool_name) {
            // The first tool with a matching name decides. Only vetted plus read_only exactly true
            // plus open_world exactly false stops sending out; read_only true with open_world
            // absent still sends out.
            sends_out = !(vetted && tool.read_only == true && tool.open_world == false);
            break;
        }
    }
    return ToolExposure {
        .private_data = true,
        .service = true,
        .sends_out = sends_out,
    };
}

} // namespace zelvo::tools::connectors::mcp
