/*
 * Reads the embedded catalogue text line by line to get command-line presets and endpoint URLs,
 * and caches each scan once per process. Configured servers are vetted against those caches: HTTP
 * servers by normalised URL, local servers by an exact command-line match plus a match against the
 * single audited native preset. The preset returned by vetting then answers, per tool and
 * "operation" value, whether a call only reads. Scanning copies every item into std::string, so
 * the cached results don't point into the scanned text.
 */
#include "tools/connectors/mcp/catalog_presets.h"

#include "tools/connectors/mcp/connector_catalog_text.h"

#include <algorithm>
#include <cctype>

namespace zelvo::tools::connectors::mcp {

namespace {

// Only these six ASCII blanks are stripped; a line of nothing but blanks becomes empty.
std::string_view trimmed(std::string_view line)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!line.empty() && blank(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && blank(line.back()))
        line.remove_suffix(1);
    return line;
}

// The views point into `text`. A text ending in '\n' yields a final empty line, and an empty text
// yields one empty line.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (;;) {
        auto end = text.find('\n');
        lines.push_back(trimmed(text.substr(0, end)));
        if (end == std::string_view::npos)
            return lines;
        text.remove_prefix(end + 1);
    }
}

// The texts between the first and second quote, the third and fourth, and so on.
std::vector<std::string> quoted_items(std::string_view text)
{
    std::vector<std::string> items;
    std::size_t piece = 0;
    for (;;) {
        auto quote = text.find('\'');
        // Odd-numbered pieces lie between quotes: "'npx', '-y'" splits into "", "npx", ", ", "-y",
        // "", and only "npx" and "-y" are kept.
        if (piece % 2 == 1)
            items.emplace_back(text.substr(0, quote));
        if (quote == std::string_view::npos)
            break;
        text.remove_prefix(quote + 1);
        ++piece;
    }
    // A last item without its closing quote is the rest of the line, as splitting at every quote gives it.
    return items;
}

// Trailing slashes go first, then ASCII A-Z is lowered: "Host/Path//" becomes "host/path". Bytes
// outside A-Z are left as they are.
std::string normalised_url(std::string_view url)
{
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    std::string text(url);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

const NativePreset& zendesk_preset()
{
    // A function-local static, built once on first call. Its string_views refer to string
    // literals, which last for the whole program.
    static const NativePreset preset {
        .package = "@fruggr/zendesk-mcp-server",
        .version = "3.3.0",
        .allowed_env = "ZENDESK_SUBDOMAIN",
        .read_only_operations = {
            { "zendesk_tickets",
                { "get_ticket", "get_ticket_history", "list_ticket_comments", "get_ticket_attachments",
                    "search_tickets", "list_tickets", "get_linked_incidents", "list_sla_policies",
                    "list_ticket_fields", "list_views", "get_view_tickets", "list_macros", "search" } },
            { "zendesk_help_center",
                { "search_articles", "get_article", "list_categories", "list_sections", "list_articles",
                    "list_promoted_articles", "list_article_translations", "list_section_translations",
                    "list_category_translations", "find_translation_gaps", "list_permission_groups",
                    "list_content_tags", "list_labels", "list_user_segments", "list_article_attachments",
                    "get_article_outline", "get_article_section", "compare_translations" } },
            { "zendesk_users",
                { "get_current_user", "search_users", "get_user", "get_organization", "list_organizations" } },
        },
    };
    return preset;
}

std::vector<CommandPreset> scan_command_presets(std::string_view catalog_text)
{
    // The trimmed lines are views into catalog_text and are only used inside this call.
    const auto lines = lines_of(catalog_text);
    std::vector<CommandPreset> presets;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("command: "))
            continue;
        std::vector<std::string> args;
        if (i + 1 < lines.size()) {
            // 7 is the length of "args: [", so the quoted items are read from just after the
            // bracket.
            if (lines[i + 1].starts_with("args: ["))
                args = quoted_items(lines[i + 1].substr(7));
        }
        // 9 is the length of "command: ". With "command: 'a' 'b'" the pair gets "b", the last
        // item.
        auto command = quoted_items(lines[i].substr(9));
        if (i + 1 < lines.size())
            ++i; // the line after a command line is consumed, args or not
        // The following line has already been skipped, so a command line without quotes still
        // consumes its neighbour.
        if (command.empty())
            continue;
        presets.push_back({ command.back(), std::move(args) });
    }
    return presets;
}

std::vector<std::string> scan_preset_urls(std::string_view catalog_text)
{
    std::vector<std::string> urls;
    for (auto line : lines_of(catalog_text)) {
        if (!line.starts_with("url: '"))
            continue;
        // 6 is the length of "url: '", which leaves the view starting at the URL's first
        // character.
        line.remove_prefix(6);
        // With no closing quote, find gives npos and substr keeps the rest of the line.
        urls.push_back(normalised_url(line.substr(0, line.find('\''))));
    }
    return urls;
}

const std::vector<CommandPreset>& catalog_command_presets()
{
    // Scanned once (thread-safe static initialisation); later calls return the same vector.
    static const std::vector<CommandPreset> presets = scan_command_presets(kConnectorCatalogText);
    return presets;
}

const std::vector<std::string>& catalog_preset_urls()
{
    static const std::vector<std::string> urls = scan_preset_urls(kConnectorCatalogText);
    return urls;
}

bool is_valid_subdomain(std::string_view value)
{
    // Upper-case letters fail the character test below, so values are accepted only in lower case.
    if (value.empty() || value.size() > 63 || value.front() == '-' || value.back() == '-')
        return false;
    return std::all_of(value.begin(), value.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

const NativePreset* match_native_preset(const StdioServer& server)
{
    const NativePreset& preset = zendesk_preset();
    // Checks cheapest first: any secret variable, another command, or args other than exactly two
    // rejects the server before the package string is built.
    if (!server.secret_env.empty() || server.command != "npx" || server.args.size() != 2 || server.args[0] != "-y")
        return nullptr;
    if (server.args[1] != std::string(preset.package) + "@" + std::string(preset.version))
        return nullptr;
    // An empty environment passes; a single foreign variable or an invalid value rejects the whole
    // server.
    for (const auto& [name, value] : server.env)
        if (name != preset.allowed_env || !is_valid_subdomain(value))
            return nullptr;
    return &preset;
}

Vetting vet_stdio_server(const StdioServer& server, const std::vector<CommandPreset>& presets)
{
    // Compares command and args byte for byte, with no normalisation or reordering.
    auto found = std::find_if(presets.begin(), presets.end(),
        [&](const CommandPreset& preset) { return preset.command == server.command && preset.args == server.args; });
    if (found == presets.end())
        return {};
    const NativePreset* preset = match_native_preset(server);
    // A catalogue match that isn't the audited preset returns {false, nullptr}, the same as no
    // match at all.
    return { preset != nullptr, preset };
}

bool vet_http_server(std::string_view url, const std::vector<std::string>& urls)
{
    // Catalogue URLs were normalised at scan time, so both sides are compared in the same form.
    return std::find(urls.begin(), urls.end(), normalised_url(url)) != urls.end();
}

bool is_read_only_preset_call(const NativePreset& preset, std::string_view tool_name, std::string_view operation)
{
    // An unknown tool gives false; a known tool's operations are compared byte for byte.
    auto tool = preset.read_only_operations.find(tool_name);
    if (tool == preset.read_only_operations.end())
        return false;
    return std::find(tool->second.begin(), tool->second.end(), operation) != tool->second.end();
}

} // namespace zelvo::tools::connectors::mcp
