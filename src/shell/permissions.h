#pragma once
// Capabilities and the permission check in front of every command call.
//
// A capability names the pages it reaches (local pages, or remote pages of given origins), the windows and web
// views it reaches (patterns: "*" matches every label, any other pattern only the equal label) and permission
// identifiers. A PermissionCatalog turns each identifier into the command keys it allows; a PermissionTable holds,
// for each command key, the grants that reach it. The check is a lookup by command key and a scan of its grants.
//
// Thread-safety: PermissionTable is read from whichever thread delivers a command and changed only by
// add_capability; both take an internal shared lock, held only for the lookup or the insertion.

#include "core/guarded.h"
#include "core/result.h"
#include "core/url.h"
#include "shell/invoke.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::shell {

struct Capability {
    std::string identifier;
    std::string description;
    // Local pages (served from the embedded files). A capability without "local" counts as local.
    bool local { true };
    // Remote pages: each entry is an origin ("https://host" or "https://host:port"), matched exactly against the
    // calling frame's parsed origin (scheme, host, port). Never a prefix or a wildcard.
    std::vector<std::string> remote_urls;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;
    std::vector<std::string> platforms;

    // Reads the capability JSON form: "identifier" (required), "description", "local", "remote" {"urls": [...]},
    // "windows", "webviews", "permissions" (required), "platforms", "$schema" (ignored). Unknown members and
    // duplicate members are refused; a remote URL that is not a bare origin is refused.
    static Result<Capability> from_json_text(std::string_view text);
};

// Maps permission identifiers to command keys.
//  - an own permission ("allow-get-app-settings") names the program's own commands;
//  - "<plugin>:<permission>" names a permission of a plug-in or of the shell core;
//  - "<plugin>:default" names that plug-in's default set; "core:default" expands to the core default sets.
class PermissionCatalog {
public:
    void add_own(std::string id, std::vector<std::string> commands);
    void add_scoped(std::string id, std::vector<std::string> commands);
    // A set: an identifier that expands to other identifiers (resolved recursively).
    void add_set(std::string id, std::vector<std::string> members);

    // The command keys an identifier allows, in order; an unknown identifier is an error naming it.
    Result<std::vector<std::string>> resolve(std::string_view id) const;

private:
    Result<void> resolve_into(std::string_view id, std::vector<std::string>& out, int depth) const;
    std::map<std::string, std::vector<std::string>, std::less<>> m_commands;
    std::map<std::string, std::vector<std::string>, std::less<>> m_sets;
};

// The origin of a calling page's URL: nullopt for a URL that does not parse or whose origin is opaque.
struct PageOrigin {
    std::optional<core::Origin> origin;
};

// The parsed origins of the documents whose frames call: every call of a frame carries its document's URL, so
// one parse serves all of them until the frame navigates elsewhere. Remembers the last few URLs. The origin is
// made from the URL the web view reports, never from anything the page passes. Not thread-safe: one per
// delivering thread.
class PageOriginCache {
public:
    std::shared_ptr<const PageOrigin> origin_of(std::string_view url);

private:
    struct Entry {
        std::string url;
        std::shared_ptr<const PageOrigin> origin;
    };
    std::array<Entry, 4> m_entries;
    std::size_t m_next { 0 };
};

struct Grant {
    bool local { true };
    std::optional<core::Origin> remote_origin; // set for a remote grant
    std::vector<std::string> windows;
    std::vector<std::string> webviews;

    bool operator==(const Grant&) const = default;
};

class PermissionTable {
public:
    PermissionTable() = default;
    PermissionTable(const PermissionTable& other);
    PermissionTable& operator=(const PermissionTable& other);

    // Resolves every permission of the capability and appends one grant per remote origin (or one local grant)
    // to each command it allows. A capability that cannot be resolved changes nothing.
    Result<void> add_capability(const Capability& capability, const PermissionCatalog& catalog);

    // Allowed when one grant of the command matches the caller's page (local, or the exact remote origin) and
    // has a window pattern matching the caller's window label or a web-view pattern matching its web view label.
    // A remote page's origin is the one its backend parsed (PageSource::origin), else parsed here from its URL.
    bool allows(std::string_view command, const CallerIdentity& caller) const;

    // Whether any grant names the command at all (a name no capability knows is no command of this program).
    bool knows(std::string_view command) const;

    // The grants of a command (a copy), for tests and diagnostics.
    std::vector<Grant> grants(std::string_view command) const;

private:
    using Grants = std::map<std::string, std::vector<Grant>, std::less<>>;
    Grants copy_grants() const;

    core::Guarded<Grants, std::shared_mutex> m_grants;
};

// The shell's error for a refused call: names the command.
std::string permission_error(std::string_view command);

} // namespace zelvo::shell
