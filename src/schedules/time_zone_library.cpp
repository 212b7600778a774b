#include "schedules/time_zone_library.h"

#include "core/lazy_library.h"

#include <atomic>

#include <date/tz.h>

namespace zelvo::schedules {

namespace {

const core::LazyLibrary& time_zone_library()
{
    static const core::LazyLibrary library("libdate-tz.so.3", "libdate-tz");
    return library;
}

// The library's function `symbol` (its mangled name) as a `Function`, looked up once into `slot`.
template <typename Function> Function time_zone_function(std::atomic<void*>& slot, const char* symbol)
{
    return reinterpret_cast<Function>(core::detail::lazy_function(slot, &time_zone_library, symbol));
}

} // namespace

Result<void> load_time_zone_library()
{
    return time_zone_library().load();
}

} // namespace zelvo::schedules

// The library's functions that this program calls, with the declarations of date/tz.h: locate_zone and the two
// get_info_impl members behind time_zone::get_info. Defined here, they forward to the loaded library's own. The
// program exports none of them, so the library's calls among its own functions never land here. A member function
// takes the object as its first argument after the hidden pointer to the returned value (the Itanium C++ ABI),
// exactly as a plain function with the object's pointer first does.
namespace date {

const time_zone* locate_zone(std::string_view tz_name)
{
    static std::atomic<void*> slot;
    using Function = const time_zone* (*)(std::string_view);
    return zelvo::schedules::time_zone_function<Function>(
        slot, "_ZN4date11locate_zoneESt17basic_string_viewIcSt11char_traitsIcEE")(tz_name);
}

sys_info time_zone::get_info_impl(sys_seconds tp) const
{
    static std::atomic<void*> slot;
    using Function = sys_info (*)(const time_zone*, sys_seconds);
    return zelvo::schedules::time_zone_function<Function>(slot,
        "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS1_3_V212system_clockENS1_8durationIlSt5ratioILl1E"
        "Ll1EEEEEE")(this, tp);
}

local_info time_zone::get_info_impl(local_seconds tp) const
{
    static std::atomic<void*> slot;
    using Function = local_info (*)(const time_zone*, local_seconds);
    return zelvo::schedules::time_zone_function<Function>(slot,
        "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS_7local_tENS1_8durationIlSt5ratioILl1ELl1EEEEEE")(
        this, tp);
}

} // namespace date
