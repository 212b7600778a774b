/*
 * Maps RunStatus to and from its lowercase JSON name through two parallel arrays indexed by the
 * enumerator's declared position.
 */
#include "schedules/run_status.h"

#include "core/json_read.h"

#include <array>

namespace zelvo::schedules {

namespace {

// The order must match the enum declaration: run_status_name indexes this array with the
// enumerator's value, and the static_assert checks only the lengths.
constexpr std::string_view kNames[] = {
    "pending",
    "accepted",
    "running",
    "succeeded",
    "failed",
    "interrupted",
    "skipped",
};
constexpr std::array kStatuses = { RunStatus::Pending, RunStatus::Accepted, RunStatus::Running, RunStatus::Succeeded,
    RunStatus::Failed, RunStatus::Interrupted, RunStatus::Skipped };
static_assert(std::size(kNames) == kStatuses.size());

} // namespace

std::string_view run_status_name(RunStatus status)
{
    return kNames[static_cast<std::size_t>(status)];
}

Result<RunStatus> run_status_from_json(const core::Json& value)
{
    if (!value.is_string())
        return fail(core::json_type_error(core::variant_list_text(kNames), value));
    const auto& name = value.get_ref<const std::string&>();
    // The match must be exact, so "Pending" is refused.
    for (std::size_t i = 0; i < kStatuses.size(); ++i)
        if (name == kNames[i])
            return kStatuses[i];
    return fail(core::unknown_variant_error(name, kNames));
}

} // namespace zelvo::schedules
