/*
 * Turns the connector's fixed scope into tool definitions, routing and logging answers, and
 * running calls. The constructor fills the scope first and then builds the definitions from its
 * roots and write switch, so the definitions always match the scope. start_call copies the scope
 * into the run_call coroutine. That coroutine runs run_filesystem_tool on the blocking pool and
 * shares a cancel flag with it, which is set when the call's frame goes.
 */
#include "tools/connectors/filesystem/filesystem_connector.h"

#include "tools/icons/builtin_icons.h"
#include "tools/path_guard/path_guard.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace zelvo::tools::connectors::filesystem {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The call log's label of an edit's or a write's result.
constexpr std::string_view kFileEditResultLabel = "file edit result";

constexpr std::string_view kReadParagraph
    = "Open and read a local file on the user's computer, including files found by fs_search. Use this tool for "
      "local files instead of knowledge-base lookup or analysis tools, which cannot open local filesystem paths. "
      "Supports text, code, PDF, documents, CSV, spreadsheets and images, up to 5 MiB per file. Set `format` to "
      "`file` and omit `start` and `end` for whole-file processing. Returns readable text or image content with an "
      "image_id, depending on the file type. Local files do not need to be uploaded to the chat first. Byte ranges "
      "and `format: raw` return raw content; use them only for text files.";

// Separator only between parts: {"a", "b"} with ", " gives "a, b", and an empty list gives "".
std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

// One line per root, e.g. {"/home/u/docs"} gives "Allowed directories:\n- /home/u/docs".
std::string roots_block(const std::vector<std::string>& roots)
{
    if (roots.empty())
        return "No allowed directories are configured yet.";
    std::string block = "Allowed directories:";
    for (const auto& root : roots)
        block += "\n- " + root;
    return block;
}

std::string path_description(const std::vector<std::string>& roots)
{
    // With roots, relative paths are described as resolved against the first root, so front() is
    // only reached on a non-empty list.
    if (roots.empty())
        return "File path under an allowed root.";
    return "File path under one of the allowed directories: " + join(roots, ", ")
        + ". Absolute paths must stay within an allowed root; otherwise they are resolved relative to " + roots.front()
        + ".";
}

Json typed(std::string_view type)
{
    Json property = Json::object();
    property["type"] = type;
    return property;
}

// Keys are set description before type, keeping the ascending key order the schemas use.
Json described(std::string_view type, std::string description)
{
    Json property = Json::object();
    property["description"] = std::move(description);
    property["type"] = type;
    return property;
}

// Members in ascending byte order of their keys, as every generic JSON value of the tool road.
Json object_schema(Json properties, std::vector<std::string> required)
{
    Json schema = Json::object();
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    schema["type"] = "object";
    return schema;
}

// Every filesystem tool gets a title; open_world stays absent.
ToolDefinition tool(std::string_view name, std::string_view title, std::string description, Json schema, bool read_only,
    ToolPolicy policy)
{
    return ToolDefinition {
        .name = std::string(name),
        .title = std::string(title),
        .description = std::move(description),
        .input_schema = std::move(schema),
        .read_only = read_only,
        .open_world = std::nullopt,
        .policy = policy,
    };
}

} // namespace

std::vector<fs::path> next_existing_roots(const std::vector<std::string>& configured)
{
    std::vector<fs::path> kept;
    // Kept in configured order and as configured text, not canonicalised, and duplicates stay.
    // fs::status follows links, so a root that is a dangling link, or one whose metadata cannot be
    // read, is dropped.
    for (const auto& root : configured) {
        std::error_code ec;
        (void)fs::status(root, ec);
        if (!ec)
            kept.emplace_back(root);
    }
    return kept;
}

std::vector<ToolDefinition> filesystem_tool_definitions(const std::vector<fs::path>& allowed_roots, bool write_enabled)
{
    const std::vector<std::string> roots = allowed_root_texts(allowed_roots);
    const std::string block = roots_block(roots);
    std::vector<ToolDefinition> tools;

    Json search = Json::object();
    // The defaults shown to the model: 20 results and name mode.
    search["max_results"] = Json { { "default", 20 }, { "type", "integer" } };
    search["mode"] = Json { { "default", "name" }, { "enum", { "name", "content" } }, { "type", "string" } };
    search["query"] = typed("string");
    // The root's description names the allowed folders when there are any, else a generic wording.
    search["root"] = described("string",
        roots.empty() ? std::string("Sub-path within an allowed root. Omit to search all roots.")
                      : "Optional subdirectory to search within. Must be under one of: " + join(roots, ", ")
                + ". Omit to search all allowed directories.");
    tools.push_back(tool("fs_search", "Search Files",
        "Search for files by name pattern or content. " + block
            + "\nUse `root` to limit the search to a subdirectory of one allowed root. Omit `root` to search all "
              "allowed directories. Paths may be absolute (under an allowed root) or relative to the first allowed "
              "root.",
        object_schema(std::move(search), { "query" }), true, ToolPolicy::AutoApprove));

    Json read = Json::object();
    read["end"] = typed("integer");
    Json format = Json::object();
    format["default"] = "raw";
    format["description"] = "Use file for whole-file processing. Use raw only for text or byte-range reads.";
    format["enum"] = { "raw", "file" };
    format["type"] = "string";
    read["format"] = std::move(format);
    read["path"] = described("string", path_description(roots));
    read["start"] = typed("integer");
    tools.push_back(tool("fs_read", "Read File",
        std::string(kReadParagraph) + " " + block
            + "\nThe `path` must be absolute under one of these roots, or relative to the first allowed root.",
        object_schema(std::move(read), { "path" }), true, ToolPolicy::AutoApprove));

    // With writing off only fs_search and fs_read are listed. offers_tool still claims fs_write
    // and fs_edit, so such calls reach the tool code, which refuses them itself.
    if (!write_enabled)
        return tools;

    Json write = Json::object();
    write["content"] = described("string", "Full file contents to write");
    write["path"] = described("string", path_description(roots));
    tools.push_back(tool("fs_write", "Write File",
        "Create or overwrite a text file under an allowed directory. " + block
            + "\nExisting files are replaced entirely. Parent directories must already exist.",
        object_schema(std::move(write), { "path", "content" }), false, ToolPolicy::Ask));

    Json edit = Json::object();
    edit["new_string"] = described("string", "Replacement text");
    edit["old_string"] = described("string", "Text to find in the file");
    edit["path"] = described("string", path_description(roots));
    Json replace_all = Json::object();
    replace_all["default"] = false;
    replace_all["description"] = "Replace every occurrence instead of just the first";
    replace_all["type"] = "boolean";
    edit["replace_all"] = std::move(replace_all);
    // Both writing tools are not read-only and ask the user before running; the two reading tools
    // are auto-approved.
    tools.push_back(tool("fs_edit", "Edit File",
        "Edit a text file by replacing strings. " + block
            + "\nFails if `old_string` is not found unless `replace_all` is true and every occurrence is replaced.",
        object_schema(std::move(edit), { "path", "old_string", "new_string" }), false, ToolPolicy::Ask));
    return tools;
}

// m_tools is built from m_scope.allowed_roots after the roots were moved in. This works only
// because m_scope is declared before m_tools, so reordering those members would build definitions
// from an empty vector.
FilesystemConnector::FilesystemConnector(
    std::vector<fs::path> allowed_roots, std::vector<fs::path> protected_dirs, bool write_enabled)
    : m_scope {
        .allowed_roots = std::move(allowed_roots),
        .protected_dirs = std::move(protected_dirs),
        .write_switch = std::make_shared<const WriteSwitch>(write_enabled),
    }
    , m_tools(std::make_shared<const std::vector<ToolDefinition>>(
          filesystem_tool_definitions(m_scope.allowed_roots, write_enabled)))
{
}

ConnectorDescriptor FilesystemConnector::descriptor() const
{
    return ConnectorDescriptor {
        .id = std::string(kFilesystemConnectorId),
        .display_name = "Filesystem",
        .description = std::nullopt,
        .version = "1.0.0",
        .icon = builtin_connector_icon(kFilesystemConnectorId),
        .auth = AuthNone {},
    };
}

std::vector<ToolDefinition> FilesystemConnector::tools() const
{
    // A copy of the shared list, so callers may change it freely.
    return *m_tools;
}

std::shared_ptr<const std::vector<ToolDefinition>> FilesystemConnector::shared_tools() const
{
    return m_tools;
}

std::optional<std::string> FilesystemConnector::status() const
{
    // Only the roots decide readiness; with writing off the connector is still ready.
    if (m_scope.allowed_roots.empty())
        return std::string("Add a folder to grant access");
    return std::nullopt;
}

ToolExposure FilesystemConnector::tool_exposure(std::string_view tool_name) const
{
    ToolExposure exposure;
    exposure.private_data = true;
    // Anything but the two reading tools, unknown names included, counts as changing files.
    exposure.changes_files = tool_name != "fs_read" && tool_name != "fs_search";
    return exposure;
}

bool FilesystemConnector::offers_tool(std::string_view tool_name) const
{
    return tool_name == "fs_search" || tool_name == "fs_read" || tool_name == "fs_write" || tool_name == "fs_edit";
}

ToolHandling FilesystemConnector::tool_handling(std::string_view tool_name, const Json& input) const
{
    // Every tool starts with its input omitted; only the result handling differs per tool.
    ToolHandling handling { .input = InputLogging::Omitted };
    if (tool_name == "fs_read") {
        handling.result = ResultLogging::Private;
        // A non-object input has no "format", and only the exact string "file" selects whole-file
        // transport.
        auto format = input.is_object() ? input.find("format") : input.end();
        if (format != input.end() && *format == "file")
            handling.file_shape = FileShape::WholeFile;
    } else if (tool_name == "fs_edit" || tool_name == "fs_write") {
        handling.result_text = kFileEditResultLabel;
    }
    return handling;
}

namespace {

// Sets the flag when the call's frame goes, finished or not; the blocking job holds its own share of it.
class CancelOnDrop {
public:
    // The flag is shared, so it outlives this guard for as long as the blocking job still holds
    // it.
    explicit CancelOnDrop(std::shared_ptr<std::atomic<bool>> flag)
        : m_flag(std::move(flag))
    {
    }
    CancelOnDrop(const CancelOnDrop&) = delete;
    CancelOnDrop& operator=(const CancelOnDrop&) = delete;
    // A relaxed store is enough: the search only polls the flag and reads nothing else through it.
    ~CancelOnDrop() { m_flag->store(true, std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

StartedCall run_call(FilesystemScope scope, std::string tool_name, Json input)
{
    // Created in the coroutine frame, so destroying the frame, whether finished or dropped
    // mid-await, runs the guard and sets the flag.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    CancelOnDrop guard(cancelled);
    // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto job = [scope = std::move(scope), tool_name = std::move(tool_name), input = std::move(input), cancelled] {
        return run_filesystem_tool(scope, tool_name, input, *cancelled);
    };
    auto outcome = co_await core::spawn_blocking(std::move(job));
    // An error here is the pool's own failure, turned into execution failed. A tool's error passes
    // through unchanged in the outcome.
    if (!outcome)
        co_return tl::unexpected(ToolError::execution_failed(outcome.error().text()));
    co_return std::move(*outcome);
}

} // namespace

StartedCall FilesystemConnector::start_call(std::string tool_name, Json input) const
{
    // The scope is taken by value, so the call keeps its own roots and write switch even if the
    // connector is replaced after a settings save.
    return run_call(m_scope, std::move(tool_name), std::move(input));
}

} // namespace zelvo::tools::connectors::filesystem
