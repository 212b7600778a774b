// The updater plug-in's settings: endpoints and a minisign public key made by the real minisign tool.

#include "updater/updater_plugin.h"

#include "core/crypto.h"
#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace zelvo::updater {
namespace {

using core::Json;

// The text of a fresh minisign public-key file, or nullopt when minisign cannot run here.
std::optional<std::string> make_minisign_public_key(const test::TempDir& dir)
{
    auto pub = (dir / "key.pub").string();
    auto sec = (dir / "key.sec").string();
    std::vector<std::string> args { "minisign", "-G", "-W", "-p", pub, "-s", sec };
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return test::read_test_file(dir / "key.pub");
}

Result<void> start_with(const Json& updater_settings, UpdaterPlugin& plugin)
{
    shell::Builder builder;
    auto shared = std::shared_ptr<UpdaterPlugin>(&plugin, [](UpdaterPlugin*) {});
    builder.plugin(shared);
    auto built = builder.build(test::config_granting({}, Json { { "updater", updater_settings } }),
        shell::headless::make_backend(shell::headless::Options {}));
    if (!built)
        return fail(built.error());
    return {};
}

TEST(Updater, AcceptsAMinisignKeyAndRefusesBrokenSettings)
{
    test::TempDir dir;
    // minisign writes the key id in the comment line without leading zeros: a key whose id starts with a zero
    // byte gives a shorter file, which the configuration's 152-character form cannot hold. Take another key.
    std::optional<std::string> file;
    std::string pubkey;
    for (int attempt = 0; attempt < 20 && pubkey.size() != 152; ++attempt) {
        std::filesystem::remove(dir / "key.pub");
        std::filesystem::remove(dir / "key.sec");
        file = make_minisign_public_key(dir);
        if (!file)
            GTEST_SKIP() << "minisign is not installed";
        pubkey = core::base64_encode(*file);
    }
    ASSERT_EQ(pubkey.size(), 152u);
    const Json endpoints = Json::array({ "https://downloads.korvan.com/desktop/{{target}}/latest.json" });

    UpdaterPlugin plugin;
    auto started = start_with(Json { { "endpoints", endpoints }, { "pubkey", pubkey } }, plugin);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ(plugin.pubkey(), pubkey);
    EXPECT_EQ(plugin.endpoints(), std::vector<std::string> { endpoints[0].get<std::string>() });
    // The comment line names the key id (as a number: no leading zeros); the key line carries it.
    auto id_start = file->find("public key ") + 11;
    auto comment_id = file->substr(id_start, file->find('\n') - id_start);
    ASSERT_LE(comment_id.size(), 16u);
    EXPECT_EQ(plugin.public_key().key_id_hex(), std::string(16 - comment_id.size(), '0') + comment_id);

    // Same length, other content: each variant changes one thing the parser must see.
    auto variant = [&](std::string from, std::string to) {
        auto text = *file;
        text.replace(text.find(from), from.size(), to);
        return core::base64_encode(text);
    };
    auto key_line_start = file->find('\n') + 1;
    struct Case {
        const char* name;
        Json settings;
        const char* error;
    };
    const Case cases[] = {
        { "no settings", Json::object(), "\"endpoints\"" },
        { "no key", Json { { "endpoints", endpoints } }, "\"pubkey\"" },
        { "a short key", Json { { "endpoints", endpoints }, { "pubkey", pubkey.substr(1) } },
            "expected 152 base64 characters" },
        { "not base64", Json { { "endpoints", endpoints }, { "pubkey", std::string(152, '!') } }, "not base64" },
        { "not a comment line", Json { { "endpoints", endpoints }, { "pubkey", variant("untrusted", "UNTRUSTED") } },
            "untrusted comment" },
        { "another algorithm",
            Json { { "endpoints", endpoints }, { "pubkey", variant(file->substr(key_line_start, 2), "RX") } },
            "not an Ed25519 minisign key" },
        { "no endpoints", Json { { "endpoints", Json::array() }, { "pubkey", pubkey } }, "\"endpoints\"" },
        { "an endpoint that is no URL",
            Json { { "endpoints", Json::array({ "downloads/latest.json" }) }, { "pubkey", pubkey } },
            "is not an http(s) URL" },
        { "an endpoint of another scheme",
            Json { { "endpoints", Json::array({ "ftp://korvan.com/latest.json" }) }, { "pubkey", pubkey } },
            "is not an http(s) URL" },
    };
    for (const auto& c : cases) {
        UpdaterPlugin refused;
        auto outcome = start_with(c.settings, refused);
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_NE(outcome.error().text().find(c.error), std::string::npos) << c.name << ": " << outcome.error().text();
    }
}

} // namespace
} // namespace zelvo::updater
