/*
 * Holds the single pending fork behind a mutex shared by the sign-in task, which sets it, and by
 * the deep-link and command handlers, which take, copy or match it. Forks leave the lock by move
 * or copy, so their keys are destroyed outside it.
 */
#include "browser_login/pending_handoff.h"

#include "shell/app.h"

#include <sodium.h>

namespace zelvo::browser_login {

PendingFork copy_fork(const PendingFork& fork)
{
    return PendingFork { fork.selector, core::SecretBytes::copy_of(fork.key.view()), fork.state };
}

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

std::optional<PendingFork> PendingHandoff::copy() const
{
    std::lock_guard lock(m_mutex);
    if (!m_pending)
        return std::nullopt;
    return copy_fork(*m_pending);
}

StateMatch PendingHandoff::take_matching(std::string_view state, std::optional<PendingFork>& taken)
{
    std::lock_guard lock(m_mutex);
    if (!m_pending)
        return StateMatch::NothingPending;
    const auto& expected = m_pending->state;
    // Lengths are compared first and the bytes then in constant time. Two empty states count as
    // equal without calling sodium_memcmp.
    bool equal = expected.size() == state.size()
        && (state.empty() || sodium_memcmp(expected.data(), state.data(), state.size()) == 0);
    if (!equal)
        return StateMatch::OtherState;
    taken = std::exchange(m_pending, std::nullopt);
    return StateMatch::Matched;
}

bool PendingHandoff::is_pending() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.has_value();
}

void PendingHandoff::clear()
{
    // The taken fork is discarded here, after take has released the lock.
    take();
}

void clear_pending_handoff(const shell::App& app)
{
    if (auto handoff = app.try_state<PendingHandoff>())
        handoff->clear();
}

} // namespace zelvo::browser_login
