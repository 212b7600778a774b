#pragma once
// The shell's own page commands, named "core.<group>.<command>" (the plug-in is "core"; the command part holds
// one dot):
//   app      "app.name" / "app.version" / "app.identifier" → the configuration's text;
//            "app.exit" {code?} / "app.restart" → null, then the event loop ends (or restarts);
//            "app.show" / "app.hide" → null, every window shown / hidden
//   event    "event.listen" {event} / "event.unlisten" {event?} → null. Events reach the top frame of every web
//            view anyway; listening is the page interface's own bookkeeping, and the commands exist so that the
//            permission check decides whether a page may listen.
//            "event.emit" {event, payload?} → null, delivered to every page;
//            "event.emit_to" {target: label | {label}, event, payload?} → null, delivered to the web view of that
//            label, or to every web view of the window of that label.
//            Page events reach pages only, never the native app-wide listeners: a page cannot forge a native
//            event such as "deep-link://new-url".
//   window   (the caller's window) "window.is_visible" / "window.is_minimized" / "window.is_focused" → bool
//            (focus is not tracked: false); "window.close" / "hide" / "show" / "set_focus" → null;
//            "window.set_size" → an error: windows are not resized from pages.
//   webview  "webview.url" → the caller's web view URL.
//
// Threads: handle() runs on the main thread.

#include "shell/plugin.h"

#include <memory>
#include <string>

namespace zelvo::shell {

struct AppInner;

class CorePlugin final : public Plugin {
public:
    CorePlugin() = default;

    std::string_view name() const override { return "core"; }
    Result<void> start(const App& app) override;
    bool handle(std::string_view command, InvokeRequest& request) override;

    // Event names pages may use: letters, digits and "-", "/", ":", "_".
    static bool is_valid_event_name(std::string_view event);

private:
    std::weak_ptr<AppInner> m_app;
};

} // namespace zelvo::shell
