#pragma once
// What the user decided about connectors and tools, and what the system learned about conversations, kept per
// account in "connector_state.json" in the account folder.
//
// The file is written whole (temporary file, then rename). The reader accepts more than the writer produces: any
// subset of the six keys in any order (unknown keys skipped), or an array of up to six elements in field order;
// tool policies in either of their two forms; exposure records as objects or arrays. A duplicate key anywhere is
// refused by the strict JSON reader.

#include "account/account_id.h"
#include "core/json.h"
#include "core/result.h"
#include "tools/registry/tool_policy.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace zelvo::tools {

inline constexpr std::string_view kConnectorStateFileName = "connector_state.json";

// What the tools of one conversation have read.
struct Exposure {
    bool private_data { false }; // "private"
    bool mail { false };
    bool web { false };
    bool shell { false };
    bool service { false };
    bool connector { false }; // read as "tools", never written: it lives only in memory
    std::uint64_t seq { 0 }; // larger is more recent; eviction removes the smallest

    bool operator==(const Exposure&) const = default;
};

// Maps and sets are ordered by byte order of their keys, so the file's entries come in that order.
struct ConnectorState {
    std::set<std::string> disabled_connectors;
    std::map<std::string, std::map<std::string, registry::ToolPolicy>> tool_policies;
    std::map<std::string, std::map<std::string, std::string>> approved_tools; // fingerprints of auto_approve
    std::map<std::string, std::map<std::string, std::string>> always_allowed; // fingerprint, "" for non-servers
    std::set<std::string> succeeded_once;
    std::map<std::string, Exposure> exposed_conversations;

    bool operator==(const ConnectorState&) const = default;
};

// The file's JSON: the six keys in field order, all present.
core::Json connector_state_to_json(const ConnectorState& state);
// The lenient reading of a parsed document; the error names what is wrong.
Result<ConnectorState> connector_state_from_json(const core::Json& document);
// parse_strict_json, then connector_state_from_json.
Result<ConnectorState> parse_connector_state(std::string_view text);

// account_dir(account) / "connector_state.json", or account_dir's error.
Result<std::filesystem::path> connector_state_path(const account::AccountId& account);

// Writes `state` whole for `account`, creating the account folder. Fails with the error's text; a state that
// cannot be serialised also sends the crash-report message "Connector state save failed" ("zelvo.config"); one
// whose text is larger than the loader reads (core::kMaxReadBytes) is refused by core::require_readable_size and
// the old file kept.
// Blocking: run it on the blocking pool.
Result<void> save_connector_state(const account::AccountId& account, const ConnectorState& state);

// The state stored for `account`; empty when there is none or it cannot be read. Never fails:
//   - no file: empty, silently;
//   - the path or the file cannot be read: empty, error log "failed to load connector state: {}";
//   - the file does not parse: empty, crash-report message "Connector state load failed" ("zelvo.config"), error
//     log, and the file is kept as "connector_state.json.corrupt-<UTC time>" (warning log) so that the next write
//     cannot destroy what the user had decided.
// Log target "zelvo_lib::tools". Blocking: run it on the blocking pool.
ConnectorState load_connector_state(const account::AccountId& account);

} // namespace zelvo::tools
