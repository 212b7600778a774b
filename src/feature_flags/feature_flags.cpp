/*
 * Converts the feature flags to and from their JSON object, keeping the defaults for anything
 * absent.
 */
#include "feature_flags/feature_flags.h"

#include "core/json_read.h"

namespace zelvo::feature_flags {

Result<FeatureFlags> feature_flags_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    FeatureFlags flags;
    // A present but non-boolean member fails through TRY; an absent one leaves the default false.
    if (auto v = TRY(core::read_optional_member(value, "experimentalConnectors", core::read_bool)))
        flags.experimental_connectors = *v;
    return flags;
}

core::Json feature_flags_to_json(const FeatureFlags& flags)
{
    core::Json out = core::Json::object();
    out["experimentalConnectors"] = flags.experimental_connectors;
    return out;
}

} // namespace zelvo::feature_flags
