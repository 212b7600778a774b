// The updater plug-in's page commands reach the updater, which refuses them with their reasons even where a grant
// lets them through: the plug-in passes its commands on, and leaves a name the updater does not know to the shell.

#include "app_config/update_settings.h"
#include "shell/app_inner.h"
#include "updater/update_commands.h"
#include "updater/updater_plugin.h"

#include "support/shell/live_app.h"

#include <gtest/gtest.h>

namespace zelvo::updater {
namespace {

using core::Json;

TEST(UpdateCommands, ThePluginHandsItsCommandsToTheUpdaterWhichRefusesThem)
{
    const Json settings = { { "updater",
        { { "endpoints", Json::array({ "https://downloads.korvan.com/desktop/{{target}}/latest.json" }) },
            { "pubkey", std::string(app_config::kUpdaterPublicKey) } } } };
    auto config
        = test::config_granting({ "updater.check", "updater.download_and_install", "updater.rollback" }, settings);
    test::LiveApp live({ .config = std::move(config), .plugins = { std::make_shared<UpdaterPlugin>() } });
    live.write_input(R"({"id":1,"cmd":"updater.check"}
{"id":2,"cmd":"updater.download_and_install","args":{}}
{"id":3,"cmd":"updater.rollback"}
)");
    ASSERT_EQ(live.finish(), std::optional<int>(0));
    auto error = [&](int id) { return live.reply(id).value_or(Json()).value("error", std::string()); };
    EXPECT_EQ(error(1),
        "updater.check is not offered to pages: Zelvo looks for updates itself, at start-up and from the tray");
    EXPECT_EQ(error(2),
        "updater.download_and_install is not offered to pages: Zelvo installs an update only after the user accepts "
        "its prompt");
    // Not an update command: the shell's own answer, not the updater's.
    EXPECT_EQ(error(3), shell::unknown_command_error("updater.rollback"));
}

} // namespace
} // namespace zelvo::updater
