/*
 * Opens a URL by writing one open_browser line, unless a test configured a failure kind.
 */
#include "shell/headless/headless_browser.h"

namespace zelvo::shell::headless {

Result<void> HeadlessBrowser::open(const std::string& url)
{
    if (m_failure)
        return fail(*m_failure);
    m_out->line(core::Json { { "open_browser", url } });
    return {};
}

} // namespace zelvo::shell::headless
