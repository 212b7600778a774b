#pragma once
// The experimental features the hosted web application switches on for the user.

#include "core/json.h"
#include "core/result.h"

namespace zelvo::feature_flags {

struct FeatureFlags {
    // Experimental preset tool servers take part in the account's connector set.
    bool experimental_connectors { false };

    bool operator==(const FeatureFlags&) const = default;
};

// Reads {"experimentalConnectors": bool}: a missing member is false, members it does not know are skipped. The
// error text is the reader's message, e.g. "member `experimentalConnectors`: expected a boolean, got string".
Result<FeatureFlags> feature_flags_from_json(const core::Json& value);

// {"experimentalConnectors": bool}.
core::Json feature_flags_to_json(const FeatureFlags& flags);

} // namespace zelvo::feature_flags
