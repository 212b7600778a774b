#pragma once
// The desktop feature flags of this run (managed state): reported by the web application, never written to disk.

#include "feature_flags/feature_flags.h"

#include <shared_mutex>
#include <string_view>

namespace zelvo::feature_flags {

class DesktopFeatureFlags {
public:
    static constexpr std::string_view kStateName = "DesktopFeatureFlags";

    FeatureFlags get() const
    {
        std::shared_lock lock(m_mutex);
        return m_flags;
    }
    void set(const FeatureFlags& flags)
    {
        std::unique_lock lock(m_mutex);
        m_flags = flags;
    }

private:
    mutable std::shared_mutex m_mutex;
    FeatureFlags m_flags;
};

inline bool experimental_connectors_enabled(const DesktopFeatureFlags& flags)
{
    return flags.get().experimental_connectors;
}

} // namespace zelvo::feature_flags
