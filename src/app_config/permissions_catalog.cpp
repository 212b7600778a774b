/*
 * Builds the catalog from two constant tables in three passes. First, own permissions are grouped
 * from kOwnCommands; second, one scoped permission is added per shell or plug-in row. Third, each
 * group gets a default set, followed by "core:default" over the core groups.
 */
#include "app_config/permissions_catalog.h"

#include "app_config/command_names.h"

#include <string>
#include <utility>
#include <vector>

namespace zelvo::app_config {

shell::PermissionCatalog permission_catalog()
{
    shell::PermissionCatalog catalog;

    // Own permissions, in the order they first appear; a permission shared by two commands allows both.
    std::vector<std::pair<std::string, std::vector<std::string>>> own;
    // The linear search keeps first-appearance order. cancel_connector_connection comes first, so
    // allow-connect-connector lists it before connect_connector.
    for (const auto& command : kOwnCommands) {
        auto it = own.begin();
        while (it != own.end() && it->first != command.permission)
            ++it;
        if (it == own.end())
            it = own.insert(own.end(), { std::string(command.permission), {} });
        it->second.emplace_back(command.name);
    }
    for (auto& [permission, commands] : own)
        catalog.add_own(std::move(permission), std::move(commands));

    for (const auto& row : kShellCommandPermissions)
        catalog.add_scoped(std::string(row.permission), { std::string(row.command) });

    std::vector<std::string> core_sets;
    // A group with no default rows, such as global-shortcut or core:path, still gets an empty set.
    for (auto group : kPermissionGroups) {
        std::string prefix = std::string(group) + ":";
        std::vector<std::string> members;
        for (const auto& row : kShellCommandPermissions)
            if (row.in_default && row.permission.starts_with(prefix))
                members.emplace_back(row.permission);
        std::string set = prefix + "default";
        if (group.starts_with("core:"))
            core_sets.push_back(set);
        catalog.add_set(std::move(set), std::move(members));
    }
    catalog.add_set("core:default", std::move(core_sets));
    return catalog;
}

} // namespace zelvo::app_config
