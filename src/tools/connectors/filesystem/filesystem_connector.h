#pragma once
// The filesystem connector "filesystem": finds, reads, writes and edits files in the folders the user allowed in
// the account settings. Built once per account by the connector set build (and again after every settings save);
// its roots, protected folders and write switch are fixed for its life.

#include "core/json.h"
#include "tools/connectors/filesystem/filesystem_ops.h"
#include "tools/registry/connector.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::filesystem {

inline constexpr std::string_view kFilesystemConnectorId = "filesystem";

// The configured roots whose metadata (following links) can be read now, in configured order, as configured.
std::vector<std::filesystem::path> next_existing_roots(const std::vector<std::string>& configured);

// fs_search and fs_read, then fs_write and fs_edit when writing is on; descriptions name the roots' display texts.
std::vector<ToolDefinition> filesystem_tool_definitions(
    const std::vector<std::filesystem::path>& allowed_roots, bool write_enabled);

// Thread-safe: its state is fixed but for the write switch, which has its own lock.
class FilesystemConnector final : public Connector {
public:
    // `allowed_roots`: already filtered by next_existing_roots. `protected_dirs`: the program's own folders.
    FilesystemConnector(std::vector<std::filesystem::path> allowed_roots,
        std::vector<std::filesystem::path> protected_dirs, bool write_enabled);

    std::string_view id() const override { return kFilesystemConnectorId; }
    // Id "filesystem", display name "Filesystem", version "1.0.0", no description, authentication none. The
    // built-in icon comes with the connector images.
    ConnectorDescriptor descriptor() const override;
    // The tool list, built fresh: shared_tools hands it out.
    std::vector<ToolDefinition> tools() const;
    std::shared_ptr<const std::vector<ToolDefinition>> shared_tools() const override;
    // The four tools, listed or not: fs_write and fs_edit, unlisted while writing is off, answer that themselves.
    bool offers_tool(std::string_view tool_name) const override;
    // None with at least one root, else "Add a folder to grant access".
    std::optional<std::string> status() const override;
    // fs_read and fs_search: private only; any other name: private and changes_files.
    ToolExposure tool_exposure(std::string_view tool_name) const override;
    // Every input omitted from the log (it names the user's files and carries what is written). fs_read: result
    // private, and with "format" "file" a whole file for the file transport; fs_edit and fs_write: result logged
    // as "file edit result"; fs_search: result logged.
    ToolHandling tool_handling(std::string_view tool_name, const core::Json& input) const override;

protected:
    // The file work runs on the blocking pool. Dropping the call sets a cancel flag the search polls per entry
    // and per line; a read, write or edit that has started runs to its end.
    StartedCall start_call(std::string tool_name, core::Json input) const override;

private:
    FilesystemScope m_scope;
    // The definitions name the roots and follow the write switch, both fixed for the connector's life: made once,
    // shared by every reader.
    std::shared_ptr<const std::vector<ToolDefinition>> m_tools;
};

} // namespace zelvo::tools::connectors::filesystem
