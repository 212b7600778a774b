/*
 * Checks the updater section of the plug-in settings and keeps it for the getters. start() reads
 * and validates the endpoint templates, then decodes the public-key text with
 * parse_minisign_public_key and stores both the raw text and the parsed key; any fault fails the
 * start. handle() forwards every command to the injected handler, and key_id_hex() renders the
 * stored key id the way minisign prints it.
 */
#include "shell/plugins/updater.h"

#include "core/crypto.h"
#include "core/url.h"
#include "shell/app.h"

#include <cstdio>
#include <cstring>

namespace zelvo::shell {

namespace {

constexpr std::size_t kPubkeyLength = 152;
constexpr std::string_view kCommentPrefix = "untrusted comment:";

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
        out.append(text.substr(at, open - at)).append("x");
        at = close + 2;
    }
    out.append(text.substr(at));
    return out;
}

Result<std::vector<std::string>> read_endpoints(const core::Json& settings)
{
    auto bad = [] { return fail("the updater settings need \"endpoints\": a non-empty list of http(s) URLs"); };
    if (!settings.contains("endpoints") || !settings["endpoints"].is_array() || settings["endpoints"].empty())
        return bad();
    std::vector<std::string> endpoints;
    for (const auto& item : settings["endpoints"]) {
        if (!item.is_string())
            return bad();
        auto text = item.get<std::string>();
        // Only the filled-in copy is parsed; the stored endpoint keeps its placeholders for the
        // update check. One bad item fails the whole list.
        auto url = core::parse_absolute_url(without_placeholders(text));
        if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->host().empty())
            return fail("the updater endpoint \"" + text + "\" is not an http(s) URL");
        endpoints.push_back(std::move(text));
    }
    return endpoints;
}

} // namespace

std::string MinisignPublicKey::key_id_hex() const
{
    std::string text;
    char digits[3];
    // minisign prints the little-endian id as a number: the last byte first.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        // The byte is promoted to int, so "%02X" writes exactly two digits plus the terminator
        // into digits[3]; for key_id 01 02 03 04 05 06 07 08 the result is "0807060504030201".
        std::snprintf(digits, sizeof digits, "%02X", *it);
        text.append(digits);
    }
    return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file)
{
    auto invalid = [](std::string why) { return fail("invalid updater public key: " + why); };
    if (base64_file.size() != kPubkeyLength)
        return invalid("expected " + std::to_string(kPubkeyLength) + " base64 characters, got "
            + std::to_string(base64_file.size()));
    auto file = core::base64_decode(base64_file);
    if (!file)
        return invalid("not base64");
    std::string_view text(*file);
    auto newline = text.find('\n');
    if (newline == std::string_view::npos)
        return invalid("no key line");
    auto comment = text.substr(0, newline);
    if (!comment.starts_with(kCommentPrefix))
        return invalid("the first line is not an untrusted comment");
    auto key_line = text.substr(newline + 1);
    // Strips one trailing "\n" and then one "\r", so a key line ended by "\r\n", by "\n" or by
    // nothing decodes the same.
    if (key_line.ends_with('\n'))
        key_line.remove_suffix(1);
    if (key_line.ends_with('\r'))
        key_line.remove_suffix(1);
    auto key_bytes = core::base64_decode(key_line);
    if (!key_bytes)
        return invalid("the key line is not base64");
    // The layout read below: bytes 0-1 hold the algorithm "Ed", bytes 2-9 the key id and bytes
    // 10-41 the 32-byte key.
    if (key_bytes->size() != 42)
        return invalid("the key line holds " + std::to_string(key_bytes->size()) + " bytes instead of 42");
    if (key_bytes->compare(0, 2, "Ed") != 0)
        return invalid("the key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), key_bytes->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), key_bytes->data() + 10, key.key.size());
    return key;
}

UpdaterPlugin::UpdaterPlugin(CommandHandler commands)
    : m_commands(std::move(commands))
{
}

Result<void> UpdaterPlugin::start(const App& app)
{
    const auto& all = app.config().plugin_settings;
    // A plugin_settings that is not an object, or an "updater" entry that is missing or not an
    // object, fails the start before anything is read.
    if (!all.is_object() || !all.contains("updater") || !all["updater"].is_object())
        return fail("the updater settings are missing");
    const auto& settings = all["updater"];
    m_endpoints = TRY(read_endpoints(settings));
    if (!settings.contains("pubkey") || !settings["pubkey"].is_string())
        return fail("the updater settings need \"pubkey\"");
    m_pubkey = settings["pubkey"].get<std::string>();
    m_public_key = TRY(parse_minisign_public_key(m_pubkey));
    return {};
}

bool UpdaterPlugin::handle(std::string_view command, InvokeRequest& request)
{
    // Without a handler every command returns false, so the plug-in claims none.
    return m_commands && m_commands(command, request);
}

} // namespace zelvo::shell
