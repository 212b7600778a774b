// The per-server cache of the last tool list: its exact text, its lenient reader, and a handle that never fails.

#include "account/account_id.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/connectors/mcp/tool_cache.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools::connectors::mcp {
namespace {

namespace fs = std::filesystem;

// Two tools that between them fill every optional field and leave every optional field empty, so
// one round trip covers both states; the "é" in the title puts a non-ASCII character through the
// writer.
std::vector<ToolDefinition> two_tools()
{
    return {
        { .name = "search",
            .title = "Search é",
            .description = "Finds things",
            .input_schema = core::parse_strict_json(
                R"({"properties": {"query": {"type": "string"}}, "required": ["query"], "type": "object"})")
                                .value(),
            .read_only = true,
            .open_world = false,
            .policy = ToolPolicy::Ask },
        { .name = "ping",
            .title = std::nullopt,
            .description = "",
            .input_schema = core::Json::object(),
            .read_only = std::nullopt,
            .open_world = std::nullopt,
            .policy = ToolPolicy::AutoApprove },
    };
}

// The writer's text must match the golden file byte for byte, and reading that text back must give
// equal tools. An empty list writes as the bare "[]", with no whitespace.
TEST(ToolCache, WritesTheExactTextAndReadsItBack)
{
    auto text = tool_cache_to_text(two_tools());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, test::read_test_file(fs::path(ZV_MCP_GOLDEN_DIR) / "tool_cache.json"));
    EXPECT_EQ(tool_cache_from_text(*text).value(), two_tools());
    EXPECT_EQ(tool_cache_to_text({}).value(), "[]");
}

TEST(ToolCache, ReaderAcceptsObjectsAndArraysWithDefaults)
{
    // The tool the reader should give when only name, description and input_schema are present:
    // missing or null optional members become nullopt and the policy defaults to AutoApprove.
    const ToolDefinition plain { .name = "t",
        .title = std::nullopt,
        .description = "d",
        .input_schema = core::Json::object(),
        .read_only = std::nullopt,
        .open_world = std::nullopt,
        .policy = ToolPolicy::AutoApprove };
    // Copies the baseline and applies one edit, so a case states only how its expected tool
    // differs from plain.
    auto with = [&](auto change) {
        ToolDefinition tool = plain;
        change(tool);
        return tool;
    };
    struct Case {
        const char* text;
        std::vector<ToolDefinition> expect;
    };
    // Cases, in order: only the required members; every member in shuffled order with explicit
    // nulls and unknown members, which are ignored; a nested schema with a policy given as an
    // object; the positional form of seven values per tool; an empty list with surrounding
    // whitespace.
    const Case cases[] = {
        { .text = R"([{"name": "t", "description": "d", "input_schema": {}}])", .expect = { plain } },
        { .text = R"([{"policy": "auto_approve", "input_schema": {}, "open_world": null, "description": "d",
                       "read_only": null, "title": null, "name": "t", "extra": [1, {"x": 2}], "other": null}])",
            .expect = { plain } },
        { .text = R"([{"name": "t", "description": "d", "input_schema": {"b": 1, "a": {"d": 1, "c": 2}},
                       "policy": {"disable": null}}])",
            .expect = { with([](ToolDefinition& t) {
                // The expected schema is written with its keys in another order than the input
                // text, and the reader's schema must still compare equal to it.
                t.input_schema = core::parse_strict_json(R"({"a": {"c": 2, "d": 1}, "b": 1})").value();
                t.policy = ToolPolicy::Disable;
            }) } },
        { .text = R"([["t", null, "d", {}, null, null, "auto_approve"],
                      ["u", "U", "e", {}, true, false, "ask"]])",
            .expect = { plain,
                { .name = "u",
                    .title = "U",
                    .description = "e",
                    .input_schema = core::Json::object(),
                    .read_only = true,
                    .open_world = false,
                    .policy = ToolPolicy::Ask } } },
        { .text = " [] \n", .expect = {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto tools = tool_cache_from_text(c.text);
        ASSERT_TRUE(tools.has_value()) << tools.error().text();
        EXPECT_EQ(*tools, c.expect);
    }
}

// Every case must make the reader refuse the whole text. The expected string only has to appear
// somewhere in the error, so it pins the element path or the parser's wording without fixing the
// full message.
TEST(ToolCache, ReaderRefusesTheWholeText)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // Duplicate keys are refused even for unknown members, and a null policy is refused although
    // null title and flags are accepted. The positional form needs exactly seven values. One bad
    // element, here the number 3 at index 1, fails the whole list, as do a top-level object,
    // trailing text and an empty text.
    const Case cases[] = {
        { .text = R"([{"name": "t", "input_schema": {}}])", .error = "element 0: missing member `description`" },
        { .text = R"([{"name": "t", "description": "d"}])", .error = "missing member `input_schema`" },
        { .text = R"([{"name": "t", "description": "d", "input_schema": {}, "name": "u"}])",
            .error = "duplicate key \"name\"" },
        { .text = R"([{"name": "t", "description": "d", "input_schema": {}, "x": 1, "x": 2}])",
            .error = "duplicate key \"x\"" },
        { .text = R"([{"name": "t", "description": "d", "input_schema": {}, "read_only": "yes"}])",
            .error = "member `read_only`: expected a boolean" },
        { .text = R"([{"name": "t", "description": "d", "input_schema": {}, "policy": "Ask"}])",
            .error = "member `policy`: unknown variant" },
        { .text = R"([{"name": "t", "description": "d", "input_schema": {}, "policy": null}])",
            .error = "member `policy`" },
        { .text = R"([["t", null, "d", {}, null, null]])", .error = "expected an array of 7 values, got 6" },
        { .text = R"([["t", null, "d", {}, null, null, "ask", 1]])", .error = "expected an array of 7 values, got 8" },
        { .text = R"([["t", 5, "d", {}, null, null, "ask"]])", .error = "element 0: element 1: expected a string" },
        { .text = R"([{"name": "t", "description": "d", "input_schema": {}}, 3])", .error = "element 1" },
        { .text = R"({"tools": []})", .error = "expected an array, got object" },
        { .text = "[] x", .error = "trailing characters" },
        { .text = "", .error = "line 1, column 1" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto tools = tool_cache_from_text(c.text);
        ASSERT_FALSE(tools.has_value());
        EXPECT_NE(tools.error().text().find(c.error), std::string::npos) << tools.error().text();
    }
}

// Points XDG_CONFIG_HOME into a fresh temporary directory, so cache files land under root; folder
// is where the tests expect account "u1"'s caches. Members are built in declaration order, so root
// exists before env and folder use it.
class ToolCacheFiles : public ::testing::Test {
protected:
    test::TempDir root;
    test::ScopedEnv env { "XDG_CONFIG_HOME", root.path().c_str() };
    account::AccountId account = account::validate_account_id("u1").value();
    fs::path folder = root / "com.korvan.zelvo" / "accounts" / "u1" / "mcp_tools";
    test::LogCapture log;

    // Keeps only messages logged under the cache's log target, so logging from other code cannot
    // disturb the exact comparisons below.
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> out;
        for (const auto& record : log.records_of(kToolCacheLogTarget))
            out.push_back(record.message);
        return out;
    }
};

TEST_F(ToolCacheFiles, SavesAndLoadsThroughTheServersFile)
{
    // The server id is used as the file name as it stands, space included, with ".json" appended.
    EXPECT_EQ(tool_cache_path(account, "my server").value(), folder / "my server.json");

    McpToolCache cache(account, "my server");
    EXPECT_TRUE(cache.load().empty()) << "never listed";
    cache.save(two_tools());
    EXPECT_EQ(test::read_test_file(folder / "my server.json"), tool_cache_to_text(two_tools()).value());
    EXPECT_EQ(cache.load(), two_tools());
    // Each server id has its own file, so an id that was never saved loads an empty list.
    EXPECT_EQ(McpToolCache(account, "other").load(), std::vector<ToolDefinition> {});

    cache.save({});
    EXPECT_TRUE(cache.load().empty());
    // After two saves the folder holds exactly one entry, so a save leaves no temporary file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file left";

    // A file whose only tool lacks the required description makes the reader refuse the whole
    // text, so load returns nothing rather than a partial list.
    test::write_test_file(folder / "my server.json", R"([{"name": "t", "input_schema": {}}])");
    EXPECT_TRUE(cache.load().empty()) << "a tool without description empties the whole cache";
    EXPECT_EQ(warnings(), std::vector<std::string> {}) << "load logs nothing";
}

TEST_F(ToolCacheFiles, FailuresAreLoggedAndOtherwiseIgnored)
{
    // An id containing a slash is refused by tool_cache_path. load still returns an empty list,
    // and save writes nothing, so no "a" subfolder appears under mcp_tools.
    McpToolCache bad_id(account, "a/b");
    EXPECT_EQ(tool_cache_path(account, "a/b").error().text(), "invalid MCP server id: a/b");
    EXPECT_TRUE(bad_id.load().empty());
    bad_id.save(two_tools());
    EXPECT_FALSE(fs::exists(root / "com.korvan.zelvo" / "accounts" / "u1" / "mcp_tools" / "a"));

    // "mcp_tools" is a file: the folder cannot be made.
    test::write_test_file(folder, "");
    McpToolCache cache(account, "s");
    cache.save(two_tools());
    EXPECT_TRUE(cache.load().empty());

    // Exactly two warnings, one for each failed save, each prefixed "failed to cache MCP tools: ".
    // The loads add none, as load logs nothing.
    EXPECT_EQ(warnings(),
        (std::vector<std::string> {
            "failed to cache MCP tools: invalid MCP server id: a/b", "failed to cache MCP tools: Not a directory" }));
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
