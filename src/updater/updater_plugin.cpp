/*
 * Reads the updater section of the plug-in settings when the plug-in starts. The endpoint
 * templates are validated as http(s) URLs on a copy whose placeholders are replaced by a token,
 * while the templates themselves are kept. The public key is kept both as the given text and
 * parsed into a key. start returns the first missing or malformed setting as an error. handle
 * passes every command on, unchanged, to handle_update_command.
 */
#include "updater/updater_plugin.h"

#include "core/url.h"
#include "shell/app.h"
#include "updater/update_commands.h"

namespace zelvo::updater {

namespace {

// Fills the update check's placeholders with a plain token so that the template can be checked as a URL.
std::string without_placeholders(std::string_view text)
{
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t open = text.find("{{", at);
        if (open == std::string_view::npos)
            break;
        size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos)
            break;
        // Any text between braces is replaced, not only the three documented placeholder names.
        out.append(text.substr(at, open - at)).append("x");
        at = close + 2;
    }
    out.append(text.substr(at));
    return out;
}

Result<std::vector<std::string>> read_endpoints(const core::Json& settings)
{
    auto bad = [] { return fail("the updater settings need \"endpoints\": a non-empty list of http(s) URLs"); };
    // A missing, non-array or empty "endpoints" gives the same message, and so does a non-string
    // item below.
    if (!settings.contains("endpoints") || !settings["endpoints"].is_array() || settings["endpoints"].empty())
        return bad();
    std::vector<std::string> endpoints;
    for (const auto& item : settings["endpoints"]) {
        if (!item.is_string())
            return bad();
        auto text = item.get<std::string>();
        auto url = core::parse_absolute_url(without_placeholders(text));
        // Only the filled copy is parsed; the stored endpoint keeps its placeholders for the
        // update check. A URL with an empty host is refused.
        if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->host().empty())
            return fail("the updater endpoint \"" + text + "\" is not an http(s) URL");
        endpoints.push_back(std::move(text));
    }
    return endpoints;
}

} // namespace

Result<void> UpdaterPlugin::start(const shell::App& app)
{
    const auto& all = app.config().plugin_settings;
    if (!all.is_object() || !all.contains("updater") || !all["updater"].is_object())
        return fail("the updater settings are missing");
    const auto& settings = all["updater"];
    m_endpoints = TRY(read_endpoints(settings));
    if (!settings.contains("pubkey") || !settings["pubkey"].is_string())
        return fail("the updater settings need \"pubkey\"");
    m_pubkey = settings["pubkey"].get<std::string>();
    // The key is parsed here, so a malformed key fails start instead of a later signature check.
    m_public_key = TRY(parse_minisign_public_key(m_pubkey));
    return {};
}

bool UpdaterPlugin::handle(std::string_view command, shell::InvokeRequest& request)
{
    return handle_update_command(command, request);
}

} // namespace zelvo::updater
