/*
 * Keeps the registered hot keys as a set of each shortcut's text form under one mutex, and writes
 * a line for each registration change. press runs the handler as a press followed by a release.
 */
#include "shell/headless/headless_shortcuts.h"

namespace zelvo::shell::headless {

using core::Json;

HeadlessShortcuts::HeadlessShortcuts(std::shared_ptr<Output> out, bool available, std::vector<std::string> refused)
    : m_out(std::move(out))
    , m_available(available)
    , m_refused(refused.begin(), refused.end())
{
}

Result<void> HeadlessShortcuts::register_shortcut(const Shortcut& shortcut)
{
    // Unavailable hot keys fail before the refused list or the registered set is looked at.
    if (!m_available)
        return fail("global shortcuts are not running");
    auto text = shortcut.to_string();
    std::lock_guard lock(m_mutex);
    if (m_refused.contains(text))
        return fail("the system refused the hot key " + text);
    // A second registration of the same text fails and writes no line.
    if (!m_registered.insert(text).second)
        return fail("the hot key " + text + " is already registered");
    m_out->line(Json { { "shortcut_registered", text } });
    return {};
}

Result<void> HeadlessShortcuts::unregister_shortcut(const Shortcut& shortcut)
{
    auto text = shortcut.to_string();
    std::lock_guard lock(m_mutex);
    if (m_registered.erase(text) == 0)
        return fail("the hot key " + text + " is not registered");
    m_out->line(Json { { "shortcut_unregistered", text } });
    return {};
}

bool HeadlessShortcuts::is_registered(const Shortcut& shortcut) const
{
    std::lock_guard lock(m_mutex);
    return m_registered.contains(shortcut.to_string());
}

void HeadlessShortcuts::set_handler(std::function<void(const Shortcut&, ShortcutState)> handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

void HeadlessShortcuts::press(const Shortcut& shortcut)
{
    // The handler is copied under the lock and called outside it, so a handler that registers or
    // unregisters hot keys does not deadlock on m_mutex.
    std::function<void(const Shortcut&, ShortcutState)> handler;
    {
        std::lock_guard lock(m_mutex);
        if (!m_registered.contains(shortcut.to_string()))
            return;
        handler = m_handler;
    }
    if (handler) {
        handler(shortcut, ShortcutState::Pressed);
        handler(shortcut, ShortcutState::Released);
    }
}

} // namespace zelvo::shell::headless
