// Which page may call which command, through the shell's own check, with the capabilities the program is built
// with plus the "web-app" capability that the set-up routine derives at run time.

#include "app_config/app_config.h"
#include "app_config/command_names.h"
#include "app_config/permissions_catalog.h"
#include "core/build_info.h"
#include "core/json.h"
#include "core/url.h"
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::app_config {
namespace {

using shell::CallerIdentity;
using shell::PageOriginCache;
using shell::PageSource;

// The permission table as the running program has it once the set-up routine has added "web-app".
const shell::PermissionTable& granted_table()
{
    // Built once, on first use, and shared by every test in the program. A failed EXPECT inside
    // the lambda is reported, but the table is returned all the same.
    static const shell::PermissionTable table = [] {
        shell::PermissionTable table;
        auto config = build_app_config();
        EXPECT_TRUE(config) << config.error().text();
        // The capabilities the build bundles go in first, then "web-app", matching the order the
        // running program uses.
        for (const auto& capability : config->capabilities) {
            auto added = table.add_capability(capability, config->catalog);
            EXPECT_TRUE(added) << added.error().text();
        }
        // "web-app" is derived from the configured web app URL and read back through
        // Capability::from_json_text, as the shell reads a capability's text.
        auto text = web_app_capability_text(build::kZelvoUrl);
        EXPECT_TRUE(text) << text.error().text();
        auto web_app = shell::Capability::from_json_text(*text);
        EXPECT_TRUE(web_app) << web_app.error().text();
        auto added = table.add_capability(*web_app, config->catalog);
        EXPECT_TRUE(added) << added.error().text();
        return table;
    }();
    return table;
}

// What a caller may reach: all 48 own commands, the 46 without the two settings-overlay ones (and the shell and
// plug-in commands of "default"), or nothing at all.
enum class Reach { All, Default, Nothing };

// A caller's label for failure messages, its identity, and the commands it is expected to reach.
struct Caller {
    const char* name;
    CallerIdentity identity;
    Reach reach;
};

// The identity fields are given as web view, window, page source. The page is a local one, its URL
// the local scheme plus the given path.
CallerIdentity local_page(std::string window, std::string webview, std::string page)
{
    return CallerIdentity { std::move(webview), std::move(window),
        PageSource { true, "zelvo://localhost" + page, true } };
}

// The web view and window share one label. The page is remote, and its URL is used as given,
// parsed or not.
CallerIdentity remote_page(std::string window, std::string url)
{
    return CallerIdentity { window, window, PageSource { false, std::move(url), true } };
}

// The callers are derived from kZelvoUrl, so the expectations hold for whichever URL the build
// uses.
std::vector<Caller> callers()
{
    auto url = core::parse_absolute_url(build::kZelvoUrl);
    EXPECT_TRUE(url) << "ZELVO_URL must parse";
    auto origin = core::origin_of(*url);
    EXPECT_TRUE(origin) << "ZELVO_URL must have an origin";
    const std::string web_app = origin->serialize();
    const std::string other_port
        = origin->scheme + "://" + origin->host + ":" + (origin->port == 8443 ? "9443" : "8443");
    // The scheme is flipped: http becomes https, and anything else becomes http.
    const std::string other_scheme = (origin->scheme == "http" ? "https://" : "http://") + origin->host;

    // The main window's sign-in page and the web app get the same reach, and so does the quick-ask
    // page. The web app loaded outside the main window, or any other origin, gets nothing.
    return {
        { "sign-in page in the main window", local_page("zelvo-window", "zelvo-window", "/login.html"),
            Reach::Default },
        { "settings overlay", local_page("zelvo-window", "settings-overlay", "/settings.html"), Reach::All },
        { "quick-ask page", local_page("search", "search", "/search.html"), Reach::Default },
        { "web app in the main window", remote_page("zelvo-window", web_app + "/chat/42?tab=1"), Reach::Default },
        { "web app in the quick-ask window", remote_page("search", web_app + "/"), Reach::Nothing },
        // The settings-overlay grant is for local pages only: the web app's origin loaded there gets no more
        // than the web app anywhere in the main window.
        { "web app's origin in the overlay web view",
            CallerIdentity { "settings-overlay", "zelvo-window", PageSource { false, web_app + "/", true } },
            Reach::Default },
        { "web app's origin in a web view named like the overlay elsewhere",
            CallerIdentity { "settings-overlay", "search", PageSource { false, web_app + "/", true } },
            Reach::Nothing },
        { "another origin in the main window", remote_page("zelvo-window", "https://example.org/"), Reach::Nothing },
        { "another origin in the quick-ask window", remote_page("search", "https://example.org/"), Reach::Nothing },
        { "look-alike host", remote_page("zelvo-window", origin->scheme + "://" + origin->host + ".evil.test/"),
            Reach::Nothing },
        { "web app's host on another scheme", remote_page("zelvo-window", other_scheme + "/"), Reach::Nothing },
        { "web app's host on another port", remote_page("zelvo-window", other_port + "/"), Reach::Nothing },
        { "a page whose URL does not parse", remote_page("zelvo-window", "not a url"), Reach::Nothing },
    };
}

TEST(Permissions, MatrixOfCommandsAndCallers)
{
    // Commands only the settings overlay's web view may call.
    const std::vector<std::string_view> overlay_only = { "always_allow_tool", "reset_local_configuration" };
    // Shell and plug-in commands the capability "default" opens.
    const std::vector<std::string_view> granted_shell_commands = {
        "core.app.name",
        "core.app.version",
        "core.app.identifier",
        "core.event.listen",
        "core.event.unlisten",
        "core.event.emit",
        "core.event.emit_to",
        "core.window.is_visible",
        "core.window.is_minimized",
        "core.window.is_focused",
        "core.webview.url",
        "global-shortcut.register",
        "global-shortcut.unregister",
        "global-shortcut.is_registered",
        "autostart.enable",
        "autostart.disable",
        "dialog.message",
        "dialog.ask",
        "dialog.confirm",
        "dialog.open",
        "dialog.save",
        "log.write",
        "deep-link.get_current",
    };

    // The own commands come first, then the shell commands that "default" grants. Each caller is
    // checked against all of them.
    std::vector<std::string_view> commands;
    for (const auto& command : kOwnCommands)
        commands.push_back(command.name);
    commands.insert(commands.end(), granted_shell_commands.begin(), granted_shell_commands.end());

    const auto& table = granted_table();
    PageOriginCache origins;
    for (const auto& caller : callers()) {
        // As the backends send it: a remote page's origin parsed once for its document.
        auto supplied = caller.identity;
        if (!supplied.source.local)
            supplied.source.origin = origins.origin_of(supplied.source.url);
        int allowed_own = 0;
        for (auto command : commands) {
            // Counts how often the command appears in the overlay-only list; any match makes it
            // overlay-only.
            bool is_overlay_only = std::count(overlay_only.begin(), overlay_only.end(), command) > 0;
            // All reaches every command. Default reaches every command except the two overlay-only
            // ones. Nothing reaches none.
            bool expected = caller.reach == Reach::All || (caller.reach == Reach::Default && !is_overlay_only);
            bool allowed = table.allows(command, caller.identity);
            EXPECT_EQ(allowed, expected) << caller.name << " calling " << command;
            EXPECT_EQ(table.allows(command, supplied), expected)
                << caller.name << " (origin supplied) calling " << command;
            // Own command names have no dot, and shell command names do, so only own commands are
            // counted.
            if (allowed && command.find('.') == std::string_view::npos)
                ++allowed_own;
        }
        // These totals fail the test when commands are added to or removed from kOwnCommands
        // without this test being updated.
        int expected_own = caller.reach == Reach::All ? 48 : caller.reach == Reach::Default ? 46 : 0;
        EXPECT_EQ(allowed_own, expected_own) << caller.name;
    }
}

// The origin of a document is parsed once and shared by its calls; more documents than the cache holds are still
// each given their own origin.
TEST(Permissions, PageOriginsAreParsedOncePerDocument)
{
    PageOriginCache origins;
    auto chat = origins.origin_of("https://app.example.test/chat/1");
    ASSERT_TRUE(chat && chat->origin);
    EXPECT_EQ(chat->origin->serialize(), "https://app.example.test");
    // Asking again for the same URL gives a result equal to the first one.
    EXPECT_EQ(origins.origin_of("https://app.example.test/chat/1"), chat) << "the same document is not parsed again";

    struct Case {
        const char* url;
        const char* origin; // nullptr: no origin
    };
    // Addresses without an origin still get an entry, whose origin member is empty. The last case
    // repeats the first document after several others.
    const Case cases[] = {
        { "https://other.example.test:8443/a", "https://other.example.test:8443" },
        { "http://app.example.test/", "http://app.example.test" },
        { "not a url", nullptr },
        { "data:text/html,hi", nullptr },
        { "https://fifth.example.test/", "https://fifth.example.test" },
        { "https://app.example.test/chat/1", "https://app.example.test" },
    };
    // The second pass asks for the same documents again, after others have been cached, and must
    // get the same origins.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            auto page = origins.origin_of(c.url);
            // An entry is returned for every URL, including those that do not parse.
            ASSERT_TRUE(page) << c.url;
            if (c.origin)
                EXPECT_EQ(page->origin ? page->origin->serialize() : "(none)", c.origin) << c.url;
            else
                EXPECT_FALSE(page->origin) << c.url;
        }
    }
}

TEST(Permissions, CommandsNoPageMayCall)
{
    // These are shell commands that no capability grants, and strings that are not command names:
    // permission identifiers, a dash form, a capitalised name, a trailing space and the empty
    // string. Every caller must be refused each of them.
    const std::string_view refused[] = {
        "notification.notify",
        "notification.is_permission_granted",
        "notification.request_permission",
        "updater.check",
        "updater.download_and_install",
        "global-shortcut.register_all",
        "global-shortcut.unregister_all",
        "autostart.is_enabled",
        "deep-link.register",
        "deep-link.unregister",
        "deep-link.is_registered",
        "core.app.exit",
        "core.app.restart",
        "core.app.show",
        "core.app.hide",
        "core.window.close",
        "core.window.hide",
        "core.window.show",
        "core.window.set_focus",
        "core.window.set_size",
        // Not commands at all: permission identifiers and near misses of command names.
        "allow-get-app-settings",
        "get-app-settings",
        "Get_app_settings",
        "get_app_settings ",
        "dialog:allow-open",
        "",
    };
    const auto& table = granted_table();
    for (const auto& caller : callers())
        for (auto command : refused)
            EXPECT_FALSE(table.allows(command, caller.identity)) << caller.name << " calling \"" << command << "\"";
}

// Checks every default set and permission identifier the tables name. Each must resolve, and only
// to commands in kOwnCommands or kShellCommandPermissions.
TEST(Permissions, EveryCatalogEntryResolvesToKnownCommands)
{
    // A default set or an own permission that names a command no handler will ever see is a typo in a table.
    std::vector<std::string> known;
    for (const auto& command : kOwnCommands)
        known.emplace_back(command.name);
    for (const auto& row : kShellCommandPermissions)
        known.emplace_back(row.command);

    auto catalog = permission_catalog();
    // The default sets of core and of each permission group, plus the permission identifier of
    // every own and shell command.
    std::vector<std::string> ids = { "core:default" };
    for (auto group : kPermissionGroups)
        ids.push_back(std::string(group) + ":default");
    for (const auto& command : kOwnCommands)
        ids.emplace_back(command.permission);
    for (const auto& row : kShellCommandPermissions)
        ids.emplace_back(row.permission);

    for (const auto& id : ids) {
        auto commands = catalog.resolve(id);
        ASSERT_TRUE(commands) << id << ": " << commands.error().text();
        for (const auto& command : *commands)
            EXPECT_NE(std::find(known.begin(), known.end(), command), known.end()) << id << " names " << command;
    }
    // Identifiers the catalog lacks fail to resolve, including a plural near miss of a real one.
    EXPECT_FALSE(catalog.resolve("core:window:allow-maximize"));
    EXPECT_FALSE(catalog.resolve("allow-always-allow-tools"));
}

TEST(Permissions, BundledCapabilityText)
{
    auto json = core::parse_strict_json(kDefaultCapabilityText);
    ASSERT_TRUE(json) << json.error().text();
    ASSERT_TRUE(json->is_object());

    std::vector<std::string> keys;
    for (const auto& [key, value] : json->items())
        keys.push_back(key);
    // Members come back in their written order, so the text must keep this exact member order.
    EXPECT_EQ(keys, (std::vector<std::string> { "$schema", "identifier", "description", "windows", "permissions" }));
    EXPECT_EQ((*json)["$schema"], "../gen/schemas/desktop-schema.json");
    EXPECT_EQ((*json)["identifier"], "default");
    EXPECT_EQ((*json)["windows"], core::Json::array({ "*" }));
    ASSERT_TRUE((*json)["permissions"].is_array());
    EXPECT_EQ((*json)["permissions"].size(), 53u);

    // Written in the files' pretty form: two spaces per level, one member or element a line.
    auto pretty = core::to_pretty_json(*json);
    ASSERT_TRUE(pretty);
    // Printing the parsed text again must give the same text byte for byte, so the bundled text is
    // already in that pretty form.
    EXPECT_EQ(*pretty, kDefaultCapabilityText);

    // The capability "default" of the built configuration is this text, and every identifier in it resolves.
    auto config = build_app_config();
    ASSERT_TRUE(config) << config.error().text();
    // The built configuration holds exactly two capabilities: "default" first, then the overlay's.
    ASSERT_EQ(config->capabilities.size(), 2u);
    const auto& bundled = config->capabilities[0];
    EXPECT_EQ(bundled.identifier, "default");
    EXPECT_TRUE(bundled.local);
    EXPECT_TRUE(bundled.remote_urls.empty());
    EXPECT_TRUE(bundled.webviews.empty());
    EXPECT_EQ(bundled.windows, std::vector<std::string> { "*" });
    ASSERT_EQ(bundled.permissions.size(), 53u);
    // Each permission matches the text at the same position and resolves in the configuration's
    // catalog.
    for (std::size_t i = 0; i < bundled.permissions.size(); ++i) {
        EXPECT_EQ(bundled.permissions[i], (*json)["permissions"][i]);
        auto resolved = config->catalog.resolve(bundled.permissions[i]);
        EXPECT_TRUE(resolved) << bundled.permissions[i];
    }

    const auto& overlay = config->capabilities[1];
    EXPECT_EQ(overlay.identifier, "settings-overlay");
    EXPECT_TRUE(overlay.local);
    EXPECT_TRUE(overlay.remote_urls.empty());
    EXPECT_TRUE(overlay.windows.empty());
    // The overlay capability is bound to the web view label, not to a window, and to local pages
    // only.
    EXPECT_EQ(overlay.webviews, std::vector<std::string> { "settings-overlay" });
    EXPECT_EQ(overlay.permissions,
        (std::vector<std::string> { "allow-always-allow-tool", "allow-reset-local-configuration" }));
}

TEST(Permissions, WebAppCapabilityText)
{
    auto default_json = core::parse_strict_json(kDefaultCapabilityText);
    ASSERT_TRUE(default_json);
    const auto& default_permissions = (*default_json)["permissions"];

    struct Case {
        const char* zelvo_url;
        const char* origin; // nullptr: an error starting with `error`
        const char* error;
    };
    // The origin lowercases the host and drops the default port 443, the path, the query and the
    // fragment. A port other than the default is kept.
    const Case cases[] = {
        { "https://zelvo.korvan.com", "https://zelvo.korvan.com", nullptr },
        { "https://Zelvo.Korvan.com:443/app/?x=1#top", "https://zelvo.korvan.com", nullptr },
        { "http://127.0.0.1:8123/", "http://127.0.0.1:8123", nullptr },
        { "https://zelvo.korvan.com:8443/app", "https://zelvo.korvan.com:8443", nullptr },
        { "zelvo.korvan.com", nullptr, "ZELVO_URL is not a URL: " },
        { "", nullptr, "ZELVO_URL is not a URL: " },
        { "data:text/html,hello", nullptr, "ZELVO_URL has no origin: data:text/html,hello" },
        { "file:///home/user/index.html", nullptr, "ZELVO_URL has no origin: file:///home/user/index.html" },
    };
    for (const auto& c : cases) {
        auto text = web_app_capability_text(c.zelvo_url);
        if (!c.origin) {
            ASSERT_FALSE(text) << c.zelvo_url;
            // An error case needs only the prefix of its message, since the "not a URL" messages
            // go on after it.
            EXPECT_TRUE(text.error().text().starts_with(c.error)) << c.zelvo_url << ": " << text.error().text();
            continue;
        }
        ASSERT_TRUE(text) << c.zelvo_url << ": " << text.error().text();
        auto json = core::parse_strict_json(*text);
        ASSERT_TRUE(json) << *text;
        auto compact = core::to_compact_json(*json);
        ASSERT_TRUE(compact);
        // The text must already be compact: printing it again in compact form changes nothing.
        EXPECT_EQ(*text, *compact) << "not in the compact form";
        std::vector<std::string> keys;
        for (const auto& [key, value] : json->items())
            keys.push_back(key);
        EXPECT_EQ(keys,
            (std::vector<std::string> { "identifier", "description", "remote", "local", "windows", "permissions" }))
            << c.zelvo_url;
        EXPECT_EQ((*json)["identifier"], "web-app");
        EXPECT_EQ((*json)["description"], "The hosted Zelvo web app in the main window.");
        // The remote URL list is the web app's origin alone.
        EXPECT_EQ((*json)["remote"], core::Json::parse(std::string(R"({"urls":[")") + c.origin + "\"]}"))
            << c.zelvo_url;
        EXPECT_EQ((*json)["local"], false);
        EXPECT_EQ((*json)["windows"], core::Json::array({ "zelvo-window" }));
        // The web app is granted exactly the bundled "default" permissions.
        EXPECT_EQ((*json)["permissions"], default_permissions);

        // The shell takes it as it is.
        auto capability = shell::Capability::from_json_text(*text);
        ASSERT_TRUE(capability) << capability.error().text();
        EXPECT_FALSE(capability->local);
        // The shell reads the capability as remote-only, limited to that single origin.
        EXPECT_EQ(capability->remote_urls, std::vector<std::string> { c.origin });
    }
}

} // namespace
} // namespace zelvo::app_config
