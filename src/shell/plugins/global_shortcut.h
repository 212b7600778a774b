#pragma once
// The global hot-key plug-in, over the backend's ShortcutService. It starts only where hot keys can work:
// elsewhere (no X11 display) start fails with "global shortcuts are not running on this system", so that its
// registration at run time fails and the caller can say so.
//
// Every hot key registered through the plug-in, by native code or by a page, calls the one handler given to
// the constructor, on the main thread, with the hot key and whether it was pressed or released.
//
// Page commands (a shortcut is an accelerator text, see parse_shortcut):
//   "global-shortcut.register"       {shortcut: text | [texts]}  → null; all or none are registered
//   "global-shortcut.unregister"     {shortcut: text | [texts]}  → null
//   "global-shortcut.is_registered"  {shortcut: text}            → bool
//   "global-shortcut.register_all"   {shortcuts: [texts]}        → null; all or none are registered
//   "global-shortcut.unregister_all"                              → null; every hot key of the plug-in
//
// Threads: every method runs on the main thread (the system's key grabs live there).

#include "shell/plugin.h"
#include "shell/services.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::shell {

struct AppInner;

class GlobalShortcutPlugin final : public Plugin {
public:
    using Handler = std::function<void(const Shortcut&, ShortcutState)>;

    explicit GlobalShortcutPlugin(Handler handler);

    std::string_view name() const override { return "global-shortcut"; }
    Result<void> start(const App& app) override;
    bool handle(std::string_view command, InvokeRequest& request) override;

    Result<Shortcut> parse(std::string_view text) const { return parse_shortcut(text); }
    // Errors: the plug-in has not started, the hot key is already registered, or the system refused it.
    Result<void> register_shortcut(const Shortcut& shortcut);
    Result<void> unregister_shortcut(const Shortcut& shortcut);
    bool is_registered(const Shortcut& shortcut) const;
    // Unregisters every hot key registered through the plug-in; the first failure is returned after trying all.
    Result<void> unregister_all();

private:
    Result<ShortcutService*> service() const;
    // Registers all or none.
    Result<void> register_many(const std::vector<Shortcut>& shortcuts);

    Handler m_handler;
    std::weak_ptr<AppInner> m_app;
    // Hot keys registered through the plug-in, in registration order.
    std::vector<Shortcut> m_registered;
};

} // namespace zelvo::shell
