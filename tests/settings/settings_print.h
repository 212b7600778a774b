#pragma once
// Readable failure messages for the settings records.

#include "settings/account_settings.h"
#include "settings/device_settings.h"

#include <ostream>

namespace zelvo::settings {

inline void PrintTo(const DeviceSettings& settings, std::ostream* out)
{
    *out << device_settings_to_json(settings).dump();
}

inline void PrintTo(const AccountSettings& settings, std::ostream* out)
{
    *out << account_settings_to_json(settings).dump();
}

} // namespace zelvo::settings
