#include "browser_login/pending_handoff.h"

#include "shell/app.h"

namespace zelvo::browser_login {

void PendingHandoff::set(PendingFork fork)
{
    std::optional<PendingFork> earlier;
    {
        std::lock_guard lock(m_mutex);
        earlier = std::exchange(m_pending, std::move(fork));
    }
    // `earlier` is destroyed (and its key zeroed) outside the lock.
}

std::optional<PendingFork> PendingHandoff::take()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_pending, std::nullopt);
}

bool PendingHandoff::is_pending() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.has_value();
}

void PendingHandoff::clear()
{
    take();
}

void clear_pending_handoff(const shell::App& app)
{
    if (auto handoff = app.try_state<PendingHandoff>())
        handoff->clear();
}

} // namespace zelvo::browser_login
