// The account's tool server list on disk: "mcp_servers.json" in the account folder.

#include "account/account_id.h"
#include "support/temp_dir.h"
#include "tools/connectors/mcp/mcp_servers_file.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools::connectors::mcp {
namespace {

namespace fs = std::filesystem;

// Keeps only each server's id, in the order given, so a test can check which servers came back and
// in what order without comparing the other fields.
std::vector<std::string> ids(const std::vector<McpServerConfig>& servers)
{
    std::vector<std::string> out;
    for (const auto& server : servers)
        out.push_back(server.id);
    return out;
}

// Members are built in the order they are declared, so root exists before env points
// XDG_CONFIG_HOME at it, and folder and file spell out the path that load and save must use under
// that directory.
class McpServersFile : public ::testing::Test {
protected:
    test::TempDir root;
    test::ScopedEnv env { "XDG_CONFIG_HOME", root.path().c_str() };
    // The tests assume "u1" passes validation; value() on a failed result would stop the fixture
    // before any test runs.
    account::AccountId account = account::validate_account_id("u1").value();
    fs::path folder = root / "com.korvan.zelvo" / "accounts" / "u1";
    fs::path file = folder / "mcp_servers.json";
};

TEST_F(McpServersFile, ReadsTheServersInFileOrder)
{
    // Nothing has been written yet, so the folder does not exist; a missing file loads as an empty
    // list, not an error.
    EXPECT_EQ(ids(load_mcp_servers(account).value()), std::vector<std::string> {}) << "a missing file";

    // The fields every stdio server needs besides its id, spliced into each case so only the ids
    // differ.
    const char* stdio = R"("display_name": "S", "transport": "stdio", "command": "c", "args": [])";
    struct Case {
        std::string text;
        std::vector<std::string> expect;
    };
    // Both the wrapped form {"servers": [...]} and a bare array are read; an object without
    // "servers" reads as empty, and an extra key such as "version" does not fail the load. The
    // first case lists b before a, so the loader keeps file order and does not sort.
    const Case cases[] = {
        { .text = std::string(R"({"servers": [{"id": "b", )") + stdio + R"(}, {"id": "a", )" + stdio + "}]}",
            .expect = { "b", "a" } },
        { .text = std::string(R"([{"id": "slack", )") + stdio + "}]", .expect = { "slack" } },
        { .text = "{}", .expect = {} },
        { .text = R"({"servers": [], "version": 3})", .expect = {} },
        { .text = "[]", .expect = {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case replaces the whole file, so no case depends on the one before it.
        test::write_test_file(file, c.text);
        auto servers = load_mcp_servers(account);
        ASSERT_TRUE(servers.has_value()) << servers.error().text();
        EXPECT_EQ(ids(*servers), c.expect);
    }
}

TEST_F(McpServersFile, SaveMakesTheFolderAndWritesTheWholeList)
{
    // The fixture makes only the temporary root, so save itself must create the account folder.
    ASSERT_FALSE(fs::exists(folder));
    const std::vector<McpServerConfig> servers {
        { .id = "one", .display_name = "One", .transport = McpStdioConfig { .command = "srv" } },
        { .id = "two", .display_name = "Two", .transport = McpHttpConfig { .url = "https://x/", .auth = NoAuth {} } },
    };
    ASSERT_TRUE(save_mcp_servers(account, servers).has_value());
    // The saved bytes are exactly what mcp_servers_to_text returns, so that function alone defines
    // the file's format.
    EXPECT_EQ(test::read_test_file(file), mcp_servers_to_text(servers).value());
    EXPECT_EQ(load_mcp_servers(account).value(), servers);

    // A malformed file is left as it is by a failed load and replaced whole by the next save.
    test::write_test_file(file, R"({"servers": [{"id": "x"}]})");
    // This server has an id but no display_name or transport, so the whole load fails.
    EXPECT_FALSE(load_mcp_servers(account).has_value());
    EXPECT_EQ(test::read_test_file(file), R"({"servers": [{"id": "x"}]})");
    // Saving one server after three on disk leaves only that one: save writes the list whole and
    // does not merge.
    ASSERT_TRUE(save_mcp_servers(account, { servers[1] }).has_value());
    EXPECT_EQ(ids(load_mcp_servers(account).value()), std::vector<std::string> { "two" });
    // Nothing but the file is left in the folder (the temporary file was renamed over it).
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A list whose text would pass what load_mcp_servers reads is refused whole, and the file stays as it was: the
// list can still be loaded, changed and saved.
TEST_F(McpServersFile, AListLargerThanTheLoaderReadsIsNeverWritten)
{
    const std::vector<McpServerConfig> saved {
        { .id = "one", .display_name = "One", .transport = McpStdioConfig { .command = "srv" } }
    };
    ASSERT_TRUE(save_mcp_servers(account, saved).has_value());
    const std::string before = test::read_test_file(file);

    std::vector<McpServerConfig> grown = saved;
    // 17 servers, each with a 1,000,000-byte description, come to more than 17,000,000 bytes of
    // text, past the 16,777,216-byte (16 × 1024 × 1024) read limit.
    for (int i = 0; i < 17; ++i)
        grown.push_back({ .id = "s" + std::to_string(i),
            .display_name = "S",
            .description = std::string(1'000'000, 'd'),
            .transport = McpStdioConfig { .command = "srv" } });
    const auto text_size = mcp_servers_to_text(grown).value().size();
    // Guards the test's own premise: if the text format ever shrank, the refusal below would not
    // be tested.
    ASSERT_GT(text_size, 16u * 1024 * 1024);
    auto refused = save_mcp_servers(account, grown);
    ASSERT_FALSE(refused.has_value());
    // The error states the exact size and the limit, so the user can see by how much the list is
    // over.
    EXPECT_EQ(refused.error().text(),
        "mcp_servers.json would hold " + std::to_string(text_size)
            + " bytes, more than the 16777216 bytes the program reads back; the file was not changed");
    EXPECT_EQ(test::read_test_file(file), before);
    EXPECT_EQ(load_mcp_servers(account).value(), saved);
    // Only mcp_servers.json is left in the folder after the refusal.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(McpServersFile, PathReadAndWriteErrorsAreTheSystemsText)
{
    // A lone 0xFF byte is never valid UTF-8, so the load fails with the reader's own text.
    test::write_test_file(file, "[\"\xFF\"]");
    EXPECT_EQ(load_mcp_servers(account).error().text(), "stream did not contain valid UTF-8");

    fs::remove(file);
    // A directory at the file's path makes the read fail with the system's text, and save cannot
    // put a file there either.
    fs::create_directories(file);
    EXPECT_EQ(load_mcp_servers(account).error().text(), "Is a directory");
    EXPECT_FALSE(save_mcp_servers(account, {}).has_value());

    // With neither variable set no config directory can be found, and load and save report the
    // same text.
    test::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
    test::ScopedEnv no_home("HOME", nullptr);
    const auto no_folder = "Could not find config directory: HOME is not set";
    EXPECT_EQ(load_mcp_servers(account).error().text(), no_folder);
    EXPECT_EQ(save_mcp_servers(account, {}).error().text(), no_folder);
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
