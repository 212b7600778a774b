#pragma once
// The global hot keys of the headless backend: registering writes {"shortcut_registered": "<text>"}, unregistering
// {"shortcut_unregistered": "<text>"}; the input's "press_shortcut" control presses one. Hot keys can be made
// unavailable, or single ones refused, as a desktop would. Private to the headless backend; any thread.

#include "shell/headless/output.h"
#include "shell/services.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zelvo::shell::headless {

class HeadlessShortcuts final : public ShortcutService {
public:
    HeadlessShortcuts(std::shared_ptr<Output> out, bool available, std::vector<std::string> refused);

    bool available() const override { return m_available; }
    Result<void> register_shortcut(const Shortcut& shortcut) override;
    Result<void> unregister_shortcut(const Shortcut& shortcut) override;
    bool is_registered(const Shortcut& shortcut) const override;
    void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override;
    // A user pressing and releasing a hot key; called on the main thread.
    void press(const Shortcut& shortcut);

private:
    std::shared_ptr<Output> m_out;
    bool m_available;
    std::set<std::string> m_refused;
    mutable std::mutex m_mutex;
    std::set<std::string> m_registered;
    std::function<void(const Shortcut&, ShortcutState)> m_handler;
};

} // namespace zelvo::shell::headless
