/*
 * Converts ToolPolicy values to and from their JSON names. tool_policy_from_json accepts a bare
 * name or a one-member object with that name as key and null as value, and both shapes share one
 * name lookup.
 */
#include "tools/registry/tool_policy.h"

#include "core/json_read.h"

#include <optional>

namespace zelvo::tools::registry {

namespace {

// The accepted names, in the order the error messages list them.
constexpr std::string_view kPolicyNames[] = { "auto_approve", "ask", "disable" };

std::optional<ToolPolicy> policy_named(std::string_view name)
{
    if (name == "auto_approve")
        return ToolPolicy::AutoApprove;
    if (name == "ask")
        return ToolPolicy::Ask;
    if (name == "disable")
        return ToolPolicy::Disable;
    return std::nullopt;
}

Result<ToolPolicy> named_or_unknown(std::string_view name)
{
    if (auto policy = policy_named(name))
        return *policy;
    return fail(core::unknown_variant_error(name, kPolicyNames));
}

} // namespace

std::string_view tool_policy_name(ToolPolicy policy)
{
    switch (policy) {
    case ToolPolicy::AutoApprove:
        return "auto_approve";
    case ToolPolicy::Ask:
        return "ask";
    case ToolPolicy::Disable:
        return "disable";
    }
    // Reached only for a value outside the three enumerators, which is named "ask".
    return "ask";
}

Result<ToolPolicy> tool_policy_from_json(const core::Json& value)
{
    if (value.is_string())
        return named_or_unknown(value.get_ref<const std::string&>());
    // The key is checked before the value, so {"bogus": 1} fails as an unknown variant rather than
    // as a type error.
    if (value.is_object() && value.size() == 1) {
        auto member = value.begin();
        const std::string& name = member.key();
        auto policy = TRY(named_or_unknown(name));
        if (!member.value().is_null())
            return fail(core::json_type_error("null", member.value()).with_context("variant `" + name + "`"));
        return policy;
    }
    // Other shapes, such as {} or a two-member object, are reported by member count; non-objects
    // by their JSON type name.
    std::string found = value.is_object() ? "an object with " + std::to_string(value.size()) + " members"
                                          : std::string(core::json_type_name(value));
    return fail(Error(ErrorKind::Json,
        "expected " + core::variant_list_text(kPolicyNames)
            + " (a string, or an object with one of them as its only member), got " + found));
}

} // namespace zelvo::tools::registry
