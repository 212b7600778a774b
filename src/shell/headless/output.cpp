/*
 * Writes lines onto one FILE under a mutex, so lines from different threads do not interleave
 * here; each line is flushed at once unless batching is on.
 */
#include "shell/headless/output.h"

namespace zelvo::shell::headless {

void Output::line(const core::Json& value)
{
    auto text = value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    raw_line(text);
}

void Output::raw_line(std::string_view text)
{
    std::lock_guard lock(m_mutex);
    std::fwrite(text.data(), 1, text.size(), m_file);
    std::fputc('\n', m_file);
    if (!m_batching)
        std::fflush(m_file);
}

void Output::set_batching(bool on)
{
    std::lock_guard lock(m_mutex);
    m_batching = on;
    if (!on)
        std::fflush(m_file);
}

} // namespace zelvo::shell::headless
