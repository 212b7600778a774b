/*
 * Keeps the deep-link state: a lower-cased scheme list, merged at start from the constructor and
 * the configuration, and the current link taken from a two-element command line.
 * handle_cli_arguments checks the argument against the schemes and records it under m_mutex, then
 * emits the event with the lock released; current() and schemes() return copies under the same
 * mutex.
 */
#include "shell/plugins/deep_link.h"

#include "core/text.h"

#include "core/url.h"
#include "shell/app_inner.h"

#include <algorithm>
#include <cctype>

namespace zelvo::shell {

namespace {

// Walks plugin_settings["deep-link"]["desktop"]["schemes"]; a missing level gives an empty list,
// while a level of the wrong type, or an item that is not a non-empty string, is an error that
// start() returns.
Result<std::vector<std::string>> configured_schemes(const core::Json& settings)
{
    if (!settings.is_object() || !settings.contains("deep-link"))
        return std::vector<std::string> {};
    const auto& plugin = settings["deep-link"];
    if (!plugin.is_object())
        return fail("the deep-link settings must be an object");
    if (!plugin.contains("desktop"))
        return std::vector<std::string> {};
    const auto& desktop = plugin["desktop"];
    if (!desktop.is_object())
        return fail("the deep-link settings' \"desktop\" must be an object");
    if (!desktop.contains("schemes"))
        return std::vector<std::string> {};
    const auto& list = desktop["schemes"];
    if (!list.is_array())
        return fail("the deep-link settings' \"schemes\" must be an array of strings");
    std::vector<std::string> schemes;
    for (const auto& item : list) {
        if (!item.is_string() || item.get<std::string>().empty())
            return fail("the deep-link settings' \"schemes\" must be an array of strings");
        schemes.push_back(item.get<std::string>());
    }
    return schemes;
}

} // namespace

// Lower-cases the given schemes so is_deep_link can compare them with a lower-cased URL scheme;
// duplicates among them are kept.
DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> schemes)
{
    for (auto& scheme : schemes)
        m_schemes.push_back(core::ascii_lower(scheme));
}

Result<void> DeepLinkPlugin::start(const App& app)
{
    auto configured = TRY(configured_schemes(app.config().plugin_settings));
    {
        std::lock_guard lock(m_mutex);
        // Adds only configured schemes not already present; e.g. constructor ["myapp"] and
        // configuration ["MyApp", "other"] give ["myapp", "other"].
        for (const auto& scheme : configured) {
            auto name = core::ascii_lower(scheme);
            if (std::find(m_schemes.begin(), m_schemes.end(), name) == m_schemes.end())
                m_schemes.push_back(std::move(name));
        }
    }
    // Runs after the scheme list is complete, so a link given at launch is recorded and emitted
    // during start.
    handle_cli_arguments(app, app.inner()->argv);
    return {};
}

bool DeepLinkPlugin::is_deep_link(std::string_view argument, const std::vector<std::string>& schemes)
{
    auto url = core::parse_absolute_url(argument);
    if (!url)
        return false;
    auto scheme = core::ascii_lower(url->scheme());
    return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

bool DeepLinkPlugin::handle_cli_arguments(const App& app, const std::vector<std::string>& argv)
{
    // Only exactly one argument after the program counts: "prog url" is checked, while "prog" or
    // "prog url --flag" is ignored and leaves m_current unchanged.
    if (argv.size() != 2)
        return false;
    const auto& argument = argv[1];
    {
        std::lock_guard lock(m_mutex);
        if (!is_deep_link(argument, m_schemes))
            return false;
        // Replaces any earlier link rather than appending; the lock ends before emit, so listeners
        // calling current() or schemes() do not wait on it.
        m_current = std::vector<std::string> { argument };
    }
    app.emit(kNewUrlEvent, core::Json::array({ argument }));
    return true;
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

std::vector<std::string> DeepLinkPlugin::schemes() const
{
    std::lock_guard lock(m_mutex);
    return m_schemes;
}

bool DeepLinkPlugin::handle(std::string_view command, InvokeRequest& request)
{
    if (command == "get_current") {
        auto links = current();
        // Null until a link has arrived, then the one-element array.
        request.responder.reply_ok(links ? core::Json(*links) : core::Json());
        return true;
    }
    if (command == "register" || command == "unregister" || command == "is_registered") {
        request.responder.reply_error("deep-link." + std::string(command)
            + " is not available: the URL schemes are registered by the installed .desktop file");
        return true;
    }
    return false;
}

} // namespace zelvo::shell
