// The built configuration against what is on disk: the embedded files are exactly dist/, the script hashes are
// those of dist/scripts/, and the fixed settings hold the values the shell and its plug-ins rely on.

#include "app_config/app_config.h"
#include "app_config/embedded.h"
#include "core/build_info.h"
#include "core/crypto.h"
#include "shell/config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace zelvo::app_config {
namespace {

namespace fs = std::filesystem;

const fs::path kDistDir = ZV_DIST_DIR;

// Every regular file under dist/ as (path from dist with a leading '/', content), in byte order of the path.
std::vector<std::pair<std::string, std::string>> dist_on_disk()
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(kDistDir))
        if (entry.is_regular_file())
            files.emplace_back(
                "/" + entry.path().lexically_relative(kDistDir).generic_string(), test::read_test_file(entry.path()));
    std::sort(files.begin(), files.end());
    return files;
}

TEST(AppConfig, EmbeddedFilesAreExactlyDist)
{
    auto on_disk = dist_on_disk();
    auto embedded = embedded_files();
    ASSERT_EQ(embedded.size(), on_disk.size());
    for (std::size_t i = 0; i < on_disk.size(); ++i) {
        const auto& [path, content] = on_disk[i];
        EXPECT_EQ(embedded[i].path, path);
        EXPECT_EQ(embedded[i].mime_type, shell::mime_type_for(path)) << path;
        auto decompressed = shell::EmbeddedAssets::content(embedded[i]);
        ASSERT_TRUE(decompressed) << path << ": " << decompressed.error().text();
        EXPECT_EQ(*decompressed, content) << path;
    }

    // The pages the shell opens by path are there and found the way the shell looks them up.
    auto config = build_app_config();
    ASSERT_TRUE(config) << config.error().text();
    for (const char* page : { "/index.html", "e2e_testing_stub.html" }) {
        const auto* file = config->assets.find(page);
        ASSERT_NE(file, nullptr) << page;
        EXPECT_EQ(file->mime_type, "text/html; charset=utf-8");
    }
    EXPECT_EQ(config->assets.find("/missing.html"), nullptr);
}

TEST(AppConfig, PagesCarryNoInlineScriptOrStyle)
{
    struct Case {
        const char* path;
        std::vector<std::string> must_contain;
    };
    const Case cases[] = {
        { "/index.html",
            { "<!doctype html>", "<html lang=\"en\">", "<meta charset=\"utf-8\">", "<title>Zelvo</title>",
                "<body></body>" } },
        { "/e2e_testing_stub.html",
            { "<!doctype html>", "<html lang=\"en\">", "<meta charset=\"utf-8\">", "<title>Zelvo test mode</title>",
                "<h1>Zelvo test mode</h1>" } },
    };
    shell::EmbeddedAssets assets(embedded_files());
    for (const auto& c : cases) {
        const auto* file = assets.find(c.path);
        ASSERT_NE(file, nullptr) << c.path;
        auto html = shell::EmbeddedAssets::content(*file);
        ASSERT_TRUE(html) << c.path;
        std::string lower = *html;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // The pages' policy allows no inline code: a script element without a source file, a style element or
        // a style attribute would be blocked in the web view.
        for (const char* forbidden : { "<script", "<style", " style=", "javascript:" })
            EXPECT_EQ(lower.find(forbidden), std::string::npos) << c.path << " contains " << forbidden;
        EXPECT_FALSE(std::regex_search(lower, std::regex(R"(\son[a-z]+\s*=)"))) << c.path << " has an event attribute";
        for (const auto& text : c.must_contain)
            EXPECT_NE(html->find(text), std::string::npos) << c.path << " lacks " << text;
    }
}

TEST(AppConfig, ContentSecurityPolicyWithScriptHashes)
{
    // The hashes computed here from the files on disk, independently of the build step.
    std::vector<std::string> hashes;
    for (const auto& [path, content] : dist_on_disk())
        if (path.starts_with("/scripts/")) {
            auto digest = core::sha256(content);
            hashes.push_back("'sha256-"
                + core::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()))
                + "'");
        }
    auto embedded = embedded_script_hashes();
    EXPECT_EQ(std::vector<std::string>(embedded.begin(), embedded.end()), hashes);

    auto config = build_app_config();
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->script_hashes, hashes);

    std::string script_src = "script-src 'self'";
    for (const auto& hash : hashes)
        script_src += " " + hash;
    std::string expected = "base-uri 'none'; connect-src zelvo-ipc: http://zelvo-ipc.localhost; default-src 'self'; "
                           "form-action 'none'; frame-ancestors 'none'; img-src 'self' data:; object-src 'none'; ";
    expected += script_src;
    expected += "; style-src 'self'";
    EXPECT_EQ(shell::content_security_policy(*config), expected);
}

TEST(AppConfig, IdentityAndPluginSettings)
{
    auto config = build_app_config();
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->product_name, "Zelvo");
    EXPECT_EQ(config->version, "0.5.11");
    EXPECT_EQ(config->identifier, build::kAppIdentifier);
    EXPECT_EQ(std::count(config->identifier.begin(), config->identifier.end(), '.'), 2) << config->identifier;

    const auto& settings = config->plugin_settings;
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings.at("deep-link"), core::Json::parse(R"({"desktop":{"schemes":["korvan-zelvo"]}})"));

    const auto& updater = settings.at("updater");
    ASSERT_TRUE(updater.is_object());
    EXPECT_EQ(updater.size(), 2u) << updater.dump();
    ASSERT_TRUE(updater.at("endpoints").is_array());
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    const auto endpoint = updater.at("endpoints")[0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/desktop/{{target}}/latest.json")) << endpoint;

    // A minisign public-key file in base64: "untrusted comment: ..." and a key line that is itself base64 of
    // "Ed", an eight-byte key id and the 32-byte Ed25519 key.
    const auto pubkey = updater.at("pubkey").get<std::string>();
    EXPECT_EQ(pubkey.size(), 152u);
    auto file = core::base64_decode(pubkey);
    ASSERT_TRUE(file) << file.error().text();
    auto newline = file->find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(file->starts_with("untrusted comment: ")) << *file;
    auto key_line = file->substr(newline + 1);
    if (key_line.ends_with('\n'))
        key_line.pop_back();
    auto key = core::base64_decode(key_line);
    ASSERT_TRUE(key) << key_line;
    EXPECT_EQ(key->size(), 42u);
    EXPECT_TRUE(key->starts_with("Ed"));
}

} // namespace
} // namespace zelvo::app_config
