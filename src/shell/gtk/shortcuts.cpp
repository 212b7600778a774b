/*
 * Registers global hot keys with keybinder and routes presses to one handler. register_shortcut
 * and unregister_shortcut turn a Shortcut into an accelerator string and run the work on the main
 * thread, blocking the caller when called from elsewhere. m_registered maps each accelerator to
 * its Shortcut under m_mutex; on_key looks the pressed accelerator up there and calls the current
 * handler outside the lock. keybinder is loaded and initialised on the first registration.
 */
#include "shell/gtk/shortcuts.h"

#include "shell/gtk/desktop_libraries.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/toolkit.h"

#include <cctype>
#include <future>

#include <keybinder.h>

namespace zelvo::shell::gtk {

namespace {

// The X keysym name of a canonical key name (see parse_shortcut).
std::string keysym_name(const std::string& key)
{
    // A single character goes lower-case, so "L" gives "l".
    if (key.size() == 1) {
        unsigned char c = static_cast<unsigned char>(key[0]);
        return std::string(1, static_cast<char>(std::tolower(c)));
    }
    // F followed by a digit, as "F5", is already its keysym name.
    if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1])))
        return key;
    static const std::map<std::string, std::string> names = {
        { "Space", "space" },
        { "Enter", "Return" },
        { "Tab", "Tab" },
        { "Escape", "Escape" },
        { "Backspace", "BackSpace" },
        { "Delete", "Delete" },
        { "Insert", "Insert" },
        { "Home", "Home" },
        { "End", "End" },
        { "PageUp", "Page_Up" },
        { "PageDown", "Page_Down" },
        { "Up", "Up" },
        { "Down", "Down" },
        { "Left", "Left" },
        { "Right", "Right" },
        { "Comma", "comma" },
        { "Period", "period" },
        { "Slash", "slash" },
        { "Semicolon", "semicolon" },
        { "Equal", "equal" },
        { "Minus", "minus" },
        { "Backquote", "grave" },
    };
    auto it = names.find(key);
    // Names missing from the table pass through unchanged.
    return it == names.end() ? key : it->second;
}

// Runs `work` on the main thread and waits for its outcome; inline when already there. Posted, it runs only while
// the owner behind `alive` lives; once the owner is gone the outcome is that hot keys are not running.
Result<void> on_main(const core::LifetimeHandle& alive, std::function<Result<void>()> work)
{
    // Posting from the main thread and then waiting would block the very loop that has to run the
    // work, so it runs inline.
    if (on_main_thread())
        return work();
    auto outcome = std::make_shared<std::promise<Result<void>>>();
    auto future = outcome->get_future();
    post_to_main([alive, work = std::move(work), outcome] {
        // When the work does not run, the promise is still set, so the waiting thread is not left
        // blocked.
        if (!alive.run([&] { outcome->set_value(work()); }))
            outcome->set_value(fail("global shortcuts are not running"));
    });
    return future.get();
}

// Loads keybinder and starts it (its filter of the display's key events) before the first hot key: once per
// process, on the main thread. A library that cannot be loaded is reported to every registration.
Result<void> start_keybinder()
{
    // Set only after a successful load, so a failed load is tried again and reported by each later
    // registration.
    static bool started = false;
    if (started)
        return {};
    TRY(load_hot_key_library());
    keybinder_init();
    started = true;
    return {};
}

} // namespace

// Modifiers are written in a fixed order, Control, Alt, Shift, Super, so one shortcut gives one
// map key: Shift+Control with "F5" gives "<Control><Shift>F5".
std::string KeybinderShortcuts::accelerator(const Shortcut& shortcut)
{
    std::string text;
    if (shortcut.modifiers & Shortcut::Control)
        text += "<Control>";
    if (shortcut.modifiers & Shortcut::Alt)
        text += "<Alt>";
    if (shortcut.modifiers & Shortcut::Shift)
        text += "<Shift>";
    if (shortcut.modifiers & Shortcut::Super)
        text += "<Super>";
    text += keysym_name(shortcut.key);
    return text;
}

bool KeybinderShortcuts::available() const
{
    // Off the main thread it cannot start GTK, so it reports what an earlier ensure_toolkit found.
    if (on_main_thread())
        (void)ensure_toolkit();
    return toolkit_on_x11();
}

Result<void> KeybinderShortcuts::register_shortcut(const Shortcut& shortcut)
{
    return on_main(m_lifetime.handle(), [this, shortcut] { return register_on_main(shortcut); });
}

Result<void> KeybinderShortcuts::unregister_shortcut(const Shortcut& shortcut)
{
    return on_main(m_lifetime.handle(), [this, shortcut] { return unregister_on_main(shortcut); });
}

Result<void> KeybinderShortcuts::register_on_main(const Shortcut& shortcut)
{
    if (!available())
        return fail("global shortcuts are not running");
    TRY(start_keybinder());
    auto accel = accelerator(shortcut);
    {
        std::lock_guard lock(m_mutex);
        // Duplicates are refused before keybinder sees them; the lock is released around
        // keybinder_bind.
        if (m_registered.contains(accel))
            return fail("the hot key " + shortcut.to_string() + " is already registered");
    }
    // this is the callback data; on_key recovers the object from it.
    if (!keybinder_bind(accel.c_str(), on_key, this))
        return fail("the system refused the hot key " + shortcut.to_string());
    std::lock_guard lock(m_mutex);
    m_registered.emplace(accel, shortcut);
    return {};
}

Result<void> KeybinderShortcuts::unregister_on_main(const Shortcut& shortcut)
{
    auto accel = accelerator(shortcut);
    {
        std::lock_guard lock(m_mutex);
        // Erased before unbinding; a press arriving in between finds no entry and is dropped.
        if (m_registered.erase(accel) == 0)
            return fail("the hot key " + shortcut.to_string() + " is not registered");
    }
    keybinder_unbind(accel.c_str(), on_key);
    return {};
}

bool KeybinderShortcuts::is_registered(const Shortcut& shortcut) const
{
    std::lock_guard lock(m_mutex);
    return m_registered.contains(accelerator(shortcut));
}

void KeybinderShortcuts::set_handler(std::function<void(const Shortcut&, ShortcutState)> handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

void KeybinderShortcuts::on_key(const char* accelerator, void* data)
{
    auto* self = static_cast<KeybinderShortcuts*>(data);
    guarded("global shortcut", [&] {
        std::function<void(const Shortcut&, ShortcutState)> handler;
        Shortcut shortcut;
        {
            std::lock_guard lock(self->m_mutex);
            // A null accelerator is looked up as an empty string.
            auto it = self->m_registered.find(accelerator ? accelerator : "");
            if (it == self->m_registered.end())
                return;
            shortcut = it->second;
            // Copied under the lock and called after it is released, so the handler can call back
            // into this object without deadlock on m_mutex.
            handler = self->m_handler;
        }
        // keybinder reports presses only.
        if (handler)
            handler(shortcut, ShortcutState::Pressed);
    });
}

} // namespace zelvo::shell::gtk
