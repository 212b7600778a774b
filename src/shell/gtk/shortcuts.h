#pragma once
// Global hot keys through keybinder-3.0 (an X11 key grab on the root window). On a display that is not X11
// (pure Wayland) hot keys cannot work: available() is false and registering fails. Private to the GTK backend.
//
// Thread-safe: registration from another thread is carried to the main thread (where the X calls happen) and
// waited for; the handler runs on the main thread.

#include "core/lifetime.h"
#include "shell/services.h"

#include <map>
#include <mutex>
#include <string>

namespace zelvo::shell::gtk {

class KeybinderShortcuts final : public ShortcutService {
public:
    bool available() const override;
    Result<void> register_shortcut(const Shortcut& shortcut) override;
    Result<void> unregister_shortcut(const Shortcut& shortcut) override;
    bool is_registered(const Shortcut& shortcut) const override;
    void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override;

    // The keybinder accelerator of a hot key: "<Control>l", "<Alt><Shift>F5", "<Super>space".
    static std::string accelerator(const Shortcut& shortcut);

private:
    Result<void> register_on_main(const Shortcut& shortcut);
    Result<void> unregister_on_main(const Shortcut& shortcut);
    static void on_key(const char* accelerator, void* data);

    mutable std::mutex m_mutex;
    std::map<std::string, Shortcut> m_registered; // by accelerator
    std::function<void(const Shortcut&, ShortcutState)> m_handler;
    // Last: ended first. Registration posted from another thread reaches this object only through it.
    core::Lifetime m_lifetime;
};

} // namespace zelvo::shell::gtk
