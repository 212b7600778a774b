/*
 * Parses capability JSON into a Capability, expands permission identifiers through the catalog's
 * maps of command lists and sets, and stores per-command grants in a lock-guarded map that
 * allows() scans on each call. add_capability resolves everything before it takes the write lock,
 * so a failing capability leaves the table unchanged. PageOriginCache keeps four recent
 * URL-to-origin parses in a ring, so repeated calls from one document reuse one parsed origin that
 * allows() reads instead of parsing the URL.
 */
#include "shell/permissions.h"

#include "core/json.h"

#include <algorithm>
#include <mutex>

namespace zelvo::shell {

namespace {

// A non-array value and any non-string item give the same error naming the member, for example
// "remote.urls"; an empty array is accepted.
Result<std::vector<std::string>> string_list(const core::Json& value, std::string_view member)
{
    if (!value.is_array())
        return fail("capability member \"" + std::string(member) + "\" must be a list of strings");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string())
            return fail("capability member \"" + std::string(member) + "\" must be a list of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

bool pattern_matches(const std::vector<std::string>& patterns, std::string_view label)
{
    // Only the literal "*" is a wildcard, so the pattern "main*" matches just the label "main*";
    // an empty pattern list never matches.
    return std::any_of(patterns.begin(), patterns.end(),
        [&](const std::string& pattern) { return pattern == "*" || pattern == label; });
}

} // namespace

Result<Capability> Capability::from_json_text(std::string_view text)
{
    auto json = TRY(core::parse_strict_json(text));
    if (!json.is_object())
        return fail("a capability must be a JSON object");

    Capability capability;
    bool have_identifier = false;
    bool have_permissions = false;
    // Members are checked in the order they appear; the first bad or unknown member ends the read
    // with its error.
    for (const auto& [key, value] : json.items()) {
        if (key == "$schema") {
            continue;
        } else if (key == "identifier") {
            if (!value.is_string() || value.get_ref<const std::string&>().empty())
                return fail("capability member \"identifier\" must be a non-empty string");
            capability.identifier = value.get<std::string>();
            have_identifier = true;
        } else if (key == "description") {
            if (!value.is_string())
                return fail("capability member \"description\" must be a string");
            capability.description = value.get<std::string>();
        } else if (key == "local") {
            if (!value.is_boolean())
                return fail("capability member \"local\" must be true or false");
            capability.local = value.get<bool>();
        } else if (key == "remote") {
            // "remote" must hold exactly "urls": {"urls": []} is accepted with no origins, while
            // {"urls": [...], "x": 1} is refused.
            if (!value.is_object() || value.size() != 1 || !value.contains("urls"))
                return fail("capability member \"remote\" must be an object with one member \"urls\"");
            capability.remote_urls = TRY(string_list(value["urls"], "remote.urls"));
        } else if (key == "windows") {
            capability.windows = TRY(string_list(value, key));
        } else if (key == "webviews") {
            capability.webviews = TRY(string_list(value, key));
        } else if (key == "permissions") {
            capability.permissions = TRY(string_list(value, key));
            have_permissions = true;
        } else if (key == "platforms") {
            capability.platforms = TRY(string_list(value, key));
        } else {
            return fail("unknown capability member \"" + key + "\"");
        }
    }
    // Only identifier and permissions are required; windows and webviews default to empty, and a
    // grant with both lists empty matches no caller.
    if (!have_identifier)
        return fail("a capability needs an \"identifier\"");
    if (!have_permissions)
        return fail("capability \"" + capability.identifier + "\" needs \"permissions\"");
    for (const auto& url : capability.remote_urls) {
        auto parsed = core::parse_absolute_url(url);
        if (!parsed)
            return fail("capability remote URL \"" + url + "\" is not a URL: " + parsed.error().text());
        auto origin = core::origin_of(*parsed);
        if (!origin || !parsed->encoded_query().empty() || parsed->has_fragment() || !parsed->encoded_user().empty()
            || (!parsed->encoded_path().empty() && parsed->encoded_path() != "/"))
            return fail("capability remote URL \"" + url + "\" must be a bare origin");
    }
    return capability;
}

// add_own and add_scoped store into the same map, so an identifier added twice keeps only its last
// command list, whichever method added it.
void PermissionCatalog::add_own(std::string id, std::vector<std::string> commands)
{
    m_commands[std::move(id)] = std::move(commands);
}

void PermissionCatalog::add_scoped(std::string id, std::vector<std::string> commands)
{
    m_commands[std::move(id)] = std::move(commands);
}

// Sets have their own map, but resolve_into looks in the command map first, so an identifier
// present in both resolves as a command list.
void PermissionCatalog::add_set(std::string id, std::vector<std::string> members)
{
    m_sets[std::move(id)] = std::move(members);
}

Result<std::vector<std::string>> PermissionCatalog::resolve(std::string_view id) const
{
    std::vector<std::string> out;
    TRY(resolve_into(id, out, 0));
    return out;
}

Result<void> PermissionCatalog::resolve_into(std::string_view id, std::vector<std::string>& out, int depth) const
{
    // Sets nest only a few levels; a cycle would be a fault of the catalog, not of the caller.
    if (depth > 8)
        return fail("permission set \"" + std::string(id) + "\" nests too deeply");
    if (auto it = m_commands.find(id); it != m_commands.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        return {};
    }
    // Members resolve depth-first in listed order: a set [a, b] with a -> [x] and b -> [y, z]
    // yields x, y, z. One unknown member fails the whole resolve.
    if (auto it = m_sets.find(id); it != m_sets.end()) {
        for (const auto& member : it->second)
            TRY(resolve_into(member, out, depth + 1));
        return {};
    }
    return fail("unknown permission \"" + std::string(id) + "\"");
}

PermissionTable::PermissionTable(const PermissionTable& other)
    : m_grants(other.copy_grants())
{
}

PermissionTable& PermissionTable::operator=(const PermissionTable& other)
{
    // The copy is taken under the other table's lock before this table's lock is taken, so the two
    // locks are never held together.
    if (this != &other)
        m_grants.with([copy = other.copy_grants()](Grants& grants) mutable { grants = std::move(copy); });
    return *this;
}

PermissionTable::Grants PermissionTable::copy_grants() const
{
    return m_grants.read([](const Grants& grants) { return grants; });
}

Result<void> PermissionTable::add_capability(const Capability& capability, const PermissionCatalog& catalog)
{
    // One local grant if the capability is local, plus one per remote URL, all sharing its window
    // and web view patterns; local true with two URLs gives three grants.
    std::vector<Grant> grants;
    if (capability.local)
        grants.push_back(Grant { true, std::nullopt, capability.windows, capability.webviews });
    for (const auto& url : capability.remote_urls) {
        auto parsed = TRY(core::parse_absolute_url(url));
        auto origin = core::origin_of(parsed);
        if (!origin)
            return fail("capability remote URL \"" + url + "\" has no origin");
        grants.push_back(Grant { false, *origin, capability.windows, capability.webviews });
    }

    // Every permission resolves before the lock is taken; the first unknown one returns with the
    // capability's identifier as context, and nothing is written.
    std::vector<std::string> commands;
    for (const auto& permission : capability.permissions) {
        auto resolved = catalog.resolve(permission);
        if (!resolved)
            return fail(Error(resolved.error()).with_context("capability \"" + capability.identifier + "\""));
        commands.insert(commands.end(), resolved->begin(), resolved->end());
    }

    // table[command] creates the entry on first use, which is what makes knows() true for it;
    // later capabilities' grants append after earlier ones.
    m_grants.with([&](Grants& table) {
        for (const auto& command : commands) {
            auto& entries = table[command];
            entries.insert(entries.end(), grants.begin(), grants.end());
        }
    });
    return {};
}

std::shared_ptr<const PageOrigin> PageOriginCache::origin_of(std::string_view url)
{
    // Slots with a null origin are unused; a hit returns the stored PageOrigin without parsing.
    for (const auto& entry : m_entries)
        if (entry.origin && entry.url == url)
            return entry.origin;
    // A URL that does not parse still gets an entry with a nullopt origin, so the failed parse is
    // cached too.
    auto page = std::make_shared<PageOrigin>();
    if (auto parsed = core::parse_absolute_url(url))
        page->origin = core::origin_of(*parsed);
    // Slots are replaced round-robin regardless of use: the fifth distinct URL overwrites the
    // first, and m_next wraps from 3 to 0.
    auto& slot = m_entries[m_next];
    m_next = (m_next + 1) % m_entries.size();
    slot.url.assign(url);
    slot.origin = std::move(page);
    return slot.origin;
}

bool PermissionTable::allows(std::string_view command, const CallerIdentity& caller) const
{
    return m_grants.read([&](const Grants& table) {
        // The caller's origin is found lazily, at the first remote grant, and reused for the rest;
        // parsed_here holds it when the backend supplied none.
        const std::optional<core::Origin>* caller_origin = nullptr;
        std::optional<core::Origin> parsed_here;

        auto it = table.find(command);
        if (it == table.end())
            return false;
        for (const auto& grant : it->second) {
            // Local grants match only local callers and remote grants only non-local ones, so a
            // local page never passes on a remote grant.
            if (grant.local) {
                if (!caller.source.local)
                    continue;
            } else {
                if (caller.source.local)
                    continue;
                if (!caller_origin) {
                    if (caller.source.origin) {
                        caller_origin = &caller.source.origin->origin;
                    } else {
                        if (auto url = core::parse_absolute_url(caller.source.url))
                            parsed_here = core::origin_of(*url);
                        caller_origin = &parsed_here;
                    }
                }
                if (!*caller_origin || **caller_origin != *grant.remote_origin)
                    continue;
            }
            // Either list may match: a grant with windows ["main"] and webviews ["*"] admits every
            // web view in any window.
            if (pattern_matches(grant.windows, caller.window_label)
                || pattern_matches(grant.webviews, caller.webview_label))
                return true;
        }
        return false;
    });
}

bool PermissionTable::knows(std::string_view command) const
{
    return m_grants.read([&](const Grants& table) { return table.find(command) != table.end(); });
}

std::vector<Grant> PermissionTable::grants(std::string_view command) const
{
    return m_grants.read([&](const Grants& table) {
        auto it = table.find(command);
        return it == table.end() ? std::vector<Grant> {} : it->second;
    });
}

std::string permission_error(std::string_view command)
{
    return "command " + std::string(command) + " is not allowed for this page";
}

} // namespace zelvo::shell
