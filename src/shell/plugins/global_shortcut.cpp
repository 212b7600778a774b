/*
 * Keeps the plug-in's own record of hot keys beside the backend's ShortcutService: each register
 * or unregister goes to the service first and changes m_registered only on success. start() checks
 * that the service is available, installs the constructor's handler and stores a weak hold on the
 * application, which service() locks on every call, so before start or after the application is
 * released each operation fails. handle() parses page arguments into Shortcut values and answers
 * through plugin_args::reply.
 */
#include "shell/plugins/global_shortcut.h"

#include "shell/app.h"
#include "shell/app_inner.h"
#include "shell/plugins/args.h"

#include <algorithm>

namespace zelvo::shell {

namespace {

// A text or a list of texts, each parsed.
Result<std::vector<Shortcut>> shortcuts_member(const plugin_args::Args& args, std::string_view key)
{
    // A single text and a list are both accepted; a list stops at its first non-text or unparsable
    // item, and an empty list gives no shortcuts and succeeds.
    auto value = args.value(key);
    std::vector<Shortcut> shortcuts;
    auto add = [&](const core::Json& item) -> Result<void> {
        if (!item.is_string())
            return fail(args.invalid("\"" + std::string(key) + "\" must be a shortcut text or a list of them"));
        shortcuts.push_back(TRY(parse_shortcut(item.get<std::string>())));
        return {};
    };
    if (value.is_array()) {
        for (const auto& item : value)
            TRY(add(item));
    } else if (value.is_null()) {
        return fail(args.invalid("missing \"" + std::string(key) + "\""));
    } else {
        TRY(add(value));
    }
    return shortcuts;
}

} // namespace

GlobalShortcutPlugin::GlobalShortcutPlugin(Handler handler)
    : m_handler(std::move(handler))
{
}

Result<void> GlobalShortcutPlugin::start(const App& app)
{
    auto& shortcuts = app.backend().shortcuts();
    if (!shortcuts.available())
        return fail("global shortcuts are not running on this system");
    shortcuts.set_handler(m_handler);
    m_app = app.inner();
    return {};
}

Result<ShortcutService*> GlobalShortcutPlugin::service() const
{
    auto inner = m_app.lock();
    if (!inner)
        return fail("the global-shortcut plug-in is not running");
    return &inner->backend->shortcuts();
}

Result<void> GlobalShortcutPlugin::register_shortcut(const Shortcut& shortcut)
{
    auto* shortcuts = TRY(service());
    TRY(shortcuts->register_shortcut(shortcut));
    m_registered.push_back(shortcut);
    return {};
}

Result<void> GlobalShortcutPlugin::unregister_shortcut(const Shortcut& shortcut)
{
    auto* shortcuts = TRY(service());
    TRY(shortcuts->unregister_shortcut(shortcut));
    // std::erase drops every equal entry from the record.
    std::erase(m_registered, shortcut);
    return {};
}

// Answers from the service, not from m_registered; when the service cannot be reached the answer
// is false rather than an error.
bool GlobalShortcutPlugin::is_registered(const Shortcut& shortcut) const
{
    auto shortcuts = service();
    return shortcuts && (*shortcuts)->is_registered(shortcut);
}

Result<void> GlobalShortcutPlugin::unregister_all()
{
    auto* shortcuts = TRY(service());
    Result<void> outcome;
    // Iterates a copy and keeps going after failures, keeping only the first error; the record is
    // cleared even for hot keys the service failed to release.
    for (const auto& shortcut : std::vector<Shortcut>(m_registered)) {
        auto done = shortcuts->unregister_shortcut(shortcut);
        if (!done && outcome)
            outcome = fail(done.error());
    }
    m_registered.clear();
    return outcome;
}

Result<void> GlobalShortcutPlugin::register_many(const std::vector<Shortcut>& shortcuts)
{
    // A failure at index i unregisters the i earlier ones again, ignoring their errors; e.g.
    // ["Ctrl+A", "Ctrl+B", X] where the service refuses X leaves neither Ctrl+A nor Ctrl+B
    // registered.
    for (size_t i = 0; i < shortcuts.size(); ++i) {
        auto done = register_shortcut(shortcuts[i]);
        if (!done) {
            for (size_t j = 0; j < i; ++j)
                (void)unregister_shortcut(shortcuts[j]);
            return done;
        }
    }
    return {};
}

bool GlobalShortcutPlugin::handle(std::string_view command, InvokeRequest& request)
{
    plugin_args::Args args("global-shortcut." + std::string(command), request.args);
    if (command == "register" || command == "register_all") {
        auto done = [&]() -> Result<void> {
            auto shortcuts = TRY(shortcuts_member(args, command == "register" ? "shortcut" : "shortcuts"));
            return register_many(shortcuts);
        }();
        plugin_args::reply(request.responder, done);
        return true;
    }
    if (command == "unregister") {
        auto done = [&]() -> Result<void> {
            // Stops at the first failure; hot keys released before it stay released.
            for (const auto& shortcut : TRY(shortcuts_member(args, "shortcut")))
                TRY(unregister_shortcut(shortcut));
            return {};
        }();
        plugin_args::reply(request.responder, done);
        return true;
    }
    if (command == "unregister_all") {
        plugin_args::reply(request.responder, unregister_all());
        return true;
    }
    if (command == "is_registered") {
        auto registered = [&]() -> Result<core::Json> {
            auto text = TRY(args.string("shortcut"));
            // A text that does not parse is answered with an error, not false.
            return is_registered(TRY(parse_shortcut(text)));
        }();
        plugin_args::reply(request.responder, registered);
        return true;
    }
    return false;
}

} // namespace zelvo::shell
