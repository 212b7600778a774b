#pragma once
// The desktop feature flags of this run (managed state): reported by the web application, never written to disk.

#include "core/guarded.h"
#include "feature_flags/feature_flags.h"

#include <shared_mutex>
#include <string_view>

namespace zelvo::feature_flags {

class DesktopFeatureFlags {
public:
    static constexpr std::string_view kStateName = "DesktopFeatureFlags";

    FeatureFlags get() const
    {
        return m_flags.read([](const FeatureFlags& flags) { return flags; });
    }
    void set(const FeatureFlags& flags)
    {
        m_flags.with([&](FeatureFlags& current) { current = flags; });
    }

private:
    core::Guarded<FeatureFlags, std::shared_mutex> m_flags;
};

inline bool experimental_connectors_enabled(const DesktopFeatureFlags& flags)
{
    return flags.get().experimental_connectors;
}

} // namespace zelvo::feature_flags
