// One connector's settings file in the account folder: written whole, read back, removed, and left as it was when
// a write fails.

#include "core/files.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "tools/registry/connector_config_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zelvo::tools {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::ScopedEnv;

constexpr paths::ConfigFileTexts kTexts {
    .read_failed = "Failed to read mail settings",
    .parse_failed = "Failed to parse mail settings",
    .create_failed = "Failed to create mail settings directory",
    .serialize_failed = "Failed to serialize mail settings",
    .write_failed = "Failed to write mail settings",
    .crash_load = "Mail configuration load failed",
    .crash_save = "Mail configuration save failed",
};

struct StoreFixture {
    test::TempDir home;
    // XDG_CONFIG_HOME points into the temporary folder, so the store's path resolves under it.
    // This member is declared after home, so home.path() is ready when it is set, and the variable
    // is restored before the folder is deleted.
    ScopedEnv config { "XDG_CONFIG_HOME", (home.path() / "config").c_str() };
    test::LiveApp live;
    // The store is built from the live app and comes after it in the fixture. Its texts are the
    // ones the assertions below check.
    ConnectorConfigStore store { live.app(), account::validate_account_id("acct-1").value(), "korvan_mail.json",
        kTexts };
    // The path the store must resolve: config home, then the application folder, then
    // accounts/<account id>, then the file name given to the store.
    fs::path file() const
    {
        return home.path() / "config" / "com.korvan.zelvo" / "accounts" / "acct-1" / "korvan_mail.json";
    }
};

TEST(ConnectorConfigStore, RoundTripInTheAccountFolder)
{
    StoreFixture f;
    ASSERT_EQ(f.store.path().value(), f.file());
    // load() succeeds with an empty optional when there is no file. A failure would leave no value
    // and the value() call would throw.
    EXPECT_EQ(f.store.load().value(), std::nullopt) << "a missing file is no configuration";
    EXPECT_TRUE(f.store.remove()) << "removing a missing file succeeds";

    const Json config { { "username", "ana" }, { "imap_port", 1143 }, { "smtp_port", 1025 } };
    // The first save has to create the account folder, because nothing exists under the temporary
    // config home yet.
    ASSERT_TRUE(f.store.save(config));
    // The loaded JSON must compare equal to what was saved, key for key.
    EXPECT_EQ(f.store.load().value(), std::optional<Json>(config));

    ASSERT_TRUE(f.store.remove());
    // After a successful remove the file is really gone, and a later load is back to "no
    // configuration".
    EXPECT_FALSE(fs::exists(f.file()));
    EXPECT_EQ(f.store.load().value(), std::nullopt);
}

TEST(ConnectorConfigStore, AFailedWriteKeepsTheOldFile)
{
    StoreFixture f;
    const Json config { { "username", "ana" } };
    ASSERT_TRUE(f.store.save(config));
    // The file's raw text is taken before the failing save, so the check below can prove not one
    // byte changed.
    const std::string before = core::read_file(f.file()).value();

    // Serialisation refuses these bytes before anything is written. The error text is the
    // serialize_failed text from kTexts, then ": " and the cause.
    const Json unwritable { { "username", std::string("\xff\xfe") } }; // not UTF-8: cannot be serialised
    auto saved = f.store.save(unwritable);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("Failed to serialize mail settings: ")) << saved.error().text();
    // Both the raw bytes and the parsed value are compared: the old file must be neither replaced
    // nor truncated.
    EXPECT_EQ(core::read_file(f.file()).value(), before);
    EXPECT_EQ(f.store.load().value(), std::optional<Json>(config));
}

TEST(ConnectorConfigStore, AFileThatDoesNotParseIsAnError)
{
    StoreFixture f;
    // The folder is made by hand because no save has run yet in this test.
    fs::create_directories(f.file().parent_path());
    // The text is cut off after a key, so it cannot parse. load() must then fail with the
    // parse_failed text, not report "no configuration".
    ASSERT_TRUE(core::write_whole_file(f.file(), "{\"username\": "));
    auto loaded = f.store.load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with("Failed to parse mail settings: ")) << loaded.error().text();
}

} // namespace
} // namespace zelvo::tools
