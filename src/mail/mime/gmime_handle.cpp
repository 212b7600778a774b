/*
 * Runs GMime's process-wide initialisation once, whichever thread asks first.
 */
#include "mail/mime/gmime_handle.h"

#include <mutex>

namespace zelvo::mail::mime::detail {

void ensure_gmime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

} // namespace zelvo::mail::mime::detail
