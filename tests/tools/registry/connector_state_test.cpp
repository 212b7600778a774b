// "connector_state.json": what the reader accepts, what the writer writes, and what a failed read leaves behind.

#include "core/runtime.h"
#include "support/child_process.h"
#include "support/child_test.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/registry/connector_state.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelvo::tools {
namespace {

namespace fs = std::filesystem;
using registry::ToolPolicy;
using test::ScopedEnv;
using test::TempDir;

// Unwraps the id for literals the test knows are valid. An invalid one would stop the test at
// value().
account::AccountId account_id(std::string_view text)
{
    return account::validate_account_id(text).value();
}

TEST(ConnectorStateFile, WhatTheReaderAccepts)
{
    // The expected results for the accepted cases below, built field by field. Every other field
    // keeps its default.
    ConnectorState bash_off;
    bash_off.disabled_connectors = { "bash" };
    ConnectorState asks;
    asks.tool_policies["echo"]["echo"] = ToolPolicy::Ask;
    ConnectorState exposed;
    // Both the object key "tools" and the sixth slot of the seven-entry array form read into the
    // connector flag.
    exposed.exposed_conversations["c1"] = Exposure { .connector = true, .seq = 3 };
    ConnectorState by_array;
    by_array.disabled_connectors = { "a" };
    // In the top-level array form, entries are taken by position: the first is the disabled
    // connectors, the second the tool policies.
    by_array.tool_policies["b"]["t"] = ToolPolicy::Disable;

    struct Case {
        const char* text;
        // An empty state means the parser must refuse the text.
        std::optional<ConnectorState> state; // none: refused
    };
    // The rules these cases check. An empty array and an empty object both read as the empty
    // state. Unknown keys such as "later" are skipped. A policy may be a lower-case string or an
    // object with one key. Empty text is refused, and so are trailing text, a repeated key, a
    // capitalised policy, an object with two policy keys, a seven-entry top-level array, a
    // negative seq and a bare string.
    const Case cases[] = {
        { .text = R"({"disabled_connectors": ["bash"]})", .state = bash_off },
        { .text = "[]", .state = ConnectorState {} },
        { .text = "{}", .state = ConnectorState {} },
        { .text = R"({"tool_policies": {"echo": {"echo": {"ask": null}}}})", .state = asks },
        { .text = R"({"tool_policies": {"echo": {"echo": "ask"}}, "later": 1})", .state = asks },
        { .text = R"({"exposed_conversations": {"c1": {"tools": true, "seq": 3}}})", .state = exposed },
        { .text = R"({"exposed_conversations": {"c1": [false, false, false, false, false, true, 3]}})",
            .state = exposed },
        { .text = R"([["a"], {"b": {"t": "disable"}}])", .state = by_array },
        { .text = "", .state = std::nullopt },
        { .text = "{} x", .state = std::nullopt },
        { .text = R"({"disabled_connectors": [], "disabled_connectors": []})", .state = std::nullopt },
        { .text = R"({"tool_policies": {"echo": {"echo": "Ask"}}})", .state = std::nullopt },
        { .text = R"({"tool_policies": {"echo": {"echo": {"ask": null, "disable": null}}}})", .state = std::nullopt },
        { .text = R"([[], {}, {}, {}, [], {}, 7])", .state = std::nullopt },
        { .text = R"({"exposed_conversations": {"c": {"seq": -1}}})", .state = std::nullopt },
        { .text = "\"text\"", .state = std::nullopt },
    };
    for (const auto& c : cases) {
        auto parsed = parse_connector_state(c.text);
        if (c.state) {
            // The parser's own error text is printed, so a wrongly refused case shows why it was
            // refused. The ASSERT stops the loop at the first such case.
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
            EXPECT_EQ(*parsed, *c.state) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

TEST(ConnectorStateFile, TheWriterWritesTheSixKeysInOrderAndNeverTheConnectorFlag)
{
    ConnectorState state;
    state.tool_policies["echo"]["echo"] = ToolPolicy::Ask;
    // Both mail and connector are set here. The text below holds mail but has no key for
    // connector.
    state.exposed_conversations["c1"] = Exposure { .mail = true, .connector = true, .seq = 3 };
    // The state goes to JSON and then to pretty text, so this test pins both the key order and the
    // layout.
    auto text = core::to_pretty_json(connector_state_to_json(state)).value();
    // All six top-level keys are written even when empty, in this fixed order. The policy is
    // written as a bare lower-case string, not the object form the reader also takes.
    EXPECT_EQ(text,
        "{\n"
        "  \"disabled_connectors\": [],\n"
        "  \"tool_policies\": {\n"
        "    \"echo\": {\n"
        "      \"echo\": \"ask\"\n"
        "    }\n"
        "  },\n"
        "  \"approved_tools\": {},\n"
        "  \"always_allowed\": {},\n"
        "  \"succeeded_once\": [],\n"
        "  \"exposed_conversations\": {\n"
        "    \"c1\": {\n"
        "      \"private\": false,\n"
        "      \"mail\": true,\n"
        "      \"web\": false,\n"
        "      \"shell\": false,\n"
        "      \"service\": false,\n"
        "      \"seq\": 3\n"
        "    }\n"
        "  }\n"
        "}");
    // Read back, the connector flag is gone: it lives only in memory.
    auto back = parse_connector_state(text).value();
    // The exposure is rebuilt from the written text, so the connector flag comes back false while
    // mail comes back true.
    EXPECT_FALSE(back.exposed_conversations["c1"].connector);
    EXPECT_TRUE(back.exposed_conversations["c1"].mail);
}

TEST(ConnectorStateFile, SaveAndLoadInTheAccountFolder)
{
    TempDir home;
    ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    // ZELVO_E2E_TESTING is kept out of this scope, so the loader runs as in normal use.
    ScopedEnv normal_mode("ZELVO_E2E_TESTING", nullptr);
    auto account = account_id("u1");
    auto path = connector_state_path(account).value();
    // The state file lives beside the other per-account settings:
    // <config>/com.korvan.zelvo/accounts/<id>/connector_state.json.
    EXPECT_EQ(path, home / "config" / "com.korvan.zelvo" / "accounts" / "u1" / "connector_state.json");

    // No file: empty, silently.
    test::LogCapture log;
    // A missing file gives the empty state and writes nothing to the tools log. Only an unreadable
    // file is reported.
    EXPECT_EQ(load_connector_state(account), ConnectorState {});
    EXPECT_TRUE(log.records_of("zelvo_lib::tools").empty());

    ConnectorState state;
    state.disabled_connectors = { "bash" };
    // An empty string is still a value that must survive the round trip.
    state.always_allowed["echo"]["echo"] = "";
    ASSERT_TRUE(save_connector_state(account, state));
    // Only the owner may read and write the file; every other permission bit, masked in by
    // perms::all, must be clear.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_connector_state(account), state);
}

TEST(ConnectorStateFile, AnUnreadableFileIsKeptAsideBeforeTheNextWrite)
{
    TempDir home;
    ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    ScopedEnv normal_mode("ZELVO_E2E_TESTING", nullptr);
    auto account = account_id("u1");
    auto path = connector_state_path(account).value();
    fs::create_directories(path.parent_path());
    // The text is cut off after a comma, so it cannot parse.
    const std::string broken = R"({"disabled_connectors": ["bash"], )";
    test::write_test_file(path, broken);

    test::LogCapture log;
    // A file that does not parse still loads as the empty state, so the program can go on.
    EXPECT_EQ(load_connector_state(account), ConnectorState {});
    auto records = log.records_of("zelvo_lib::tools");
    // Exactly two records: the error carrying the parse failure, then a warning.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_TRUE(records[0].message.starts_with("failed to load connector state: ")) << records[0].message;
    EXPECT_EQ(records[1].level, log::Level::Warn);
    // The broken file has left its name, so the next save cannot overwrite the only copy of that
    // text.
    EXPECT_FALSE(fs::exists(path));

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        kept.push_back(entry.path());
    // The folder now holds only the kept copy. Its name is the state file's name with ".corrupt-"
    // and a suffix, and its contents are the broken text unchanged.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("connector_state.json.corrupt-")) << kept[0];
    EXPECT_EQ(test::read_test_file(kept[0]), broken);

    // The next write makes a fresh file; the kept copy stays.
    ASSERT_TRUE(save_connector_state(account, ConnectorState {}));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(kept[0]));
}

// A state whose text would pass what the loader reads is not written: the file keeps the last state that fits,
// and the next start loads it instead of an empty state.
TEST(ConnectorStateFile, AStateLargerThanTheLoaderReadsIsNeverWritten)
{
    TempDir home;
    ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    auto account = account_id("u1");
    ConnectorState state;
    state.disabled_connectors = { "bash" };
    state.tool_policies["echo"]["echo"] = ToolPolicy::Ask;
    ASSERT_TRUE(save_connector_state(account, state));

    ConnectorState grown = state;
    for (int i = 0; i < 70; ++i)
        grown.disabled_connectors.insert(std::to_string(i) + std::string(256 * 1024, 'c'));
    auto refused = save_connector_state(account, grown);
    ASSERT_FALSE(refused);
    // The refusal names the would-be size and the 16777216-byte limit, and says the file was left
    // as it was.
    EXPECT_TRUE(refused.error().text().starts_with("connector_state.json would hold ")) << refused.error().text();
    EXPECT_TRUE(refused.error().text().ends_with(
        " bytes, more than the 16777216 bytes the program reads back; the file was not changed"));
    // The last state that fitted is still on disk and loads intact.
    EXPECT_EQ(load_connector_state(account), state);
}

// A child rewrites the file in a loop and is killed at random moments: whatever it was doing, the file is always
// one whole document, the old state or the new one.
TEST(ConnectorStateFile, AKilledWriterNeverLeavesATornFile)
{
    TempDir home;
    ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    auto account = account_id("u1");
    auto path = connector_state_path(account).value();

    ConnectorState big;
    // Two thousand names make each write large, so a kill is likely to land partway through one.
    for (int i = 0; i < 2000; ++i)
        big.disabled_connectors.insert("connector-" + std::to_string(i));
    ASSERT_TRUE(save_connector_state(account, big));

    for (int round = 0; round < 20; ++round) {
        // The forked child runs the save loop below. The parent only sleeps, kills and checks the
        // file.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ConnectorState state = big;
            // The child never leaves this loop; only the SIGKILL below ends it, so it never
            // reaches the test's own checks. Each save flips one policy, so every write differs
            // from the one before.
            for (int i = 0;; ++i) {
                state.tool_policies["c"]["t"] = (i % 2) ? ToolPolicy::Ask : ToolPolicy::Disable;
                (void)save_connector_state(account, state);
            }
        }
        // The wait grows from 5 ms in the first round to 5 + 19 × 3 = 62 ms in the last, so the
        // kill lands at different points of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
        kill(child, SIGKILL);
        // The child is reaped before the file is read, so no write can still be running.
        waitpid(child, nullptr, 0);
        auto text = test::read_test_file(path);
        // The file must parse, and both states the child alternates between keep all 2000 disabled
        // connectors.
        auto parsed = parse_connector_state(text);
        ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error().text();
        EXPECT_EQ(parsed->disabled_connectors.size(), 2000u);
    }
}

} // namespace
} // namespace zelvo::tools
