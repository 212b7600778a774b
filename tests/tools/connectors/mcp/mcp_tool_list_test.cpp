// The pure parts of a tool server's connector: the tool list (conversion, cleaning, duplicates), exposure, the
// call result's shape, the typed credentials and the deep-link rule.

#include "tools/connectors/mcp/mcp_connector.h"
#include "tools/connectors/mcp/mcp_credential_input.h"
#include "tools/connectors/mcp/mcp_tools.h"

#include "core/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace zelvo::tools::connectors::mcp {
namespace {

using core::Json;

constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";

// The policy starts as Disable on purpose, so a test can see whether preparing the list sets it
// afresh.
ToolDefinition annotated_tool(
    std::string name, std::optional<bool> read_only = std::nullopt, std::optional<bool> open_world = std::nullopt)
{
    return ToolDefinition {
        .name = std::move(name),
        .title = std::nullopt,
        .description = "d",
        .input_schema = Json::object(),
        .read_only = read_only,
        .open_world = open_world,
        .policy = ToolPolicy::Disable,
    };
}

std::vector<std::string> names(const std::vector<ToolDefinition>& tools)
{
    std::vector<std::string> out;
    for (const auto& t : tools)
        out.push_back(t.name);
    return out;
}

// The observer keeps only warnings logged under the connector's target; the lock guards the vector
// it appends to.
TEST(McpToolList, EveryCopyOfARepeatedNameIsDroppedWithOneWarning)
{
    std::mutex mutex;
    std::vector<std::string> warnings;
    auto previous = log::set_record_observer([&](log::Level level, std::string_view target, std::string_view text) {
        if (level == log::Level::Warn && target == kMcpLogTarget) {
            std::lock_guard lock(mutex);
            warnings.emplace_back(text);
        }
    });
    // "search" appears twice: every copy is dropped, not just the later one, and a single warning
    // gives the count. The previous observer is put back right after this call so no other test's
    // logging is captured.
    auto prepared = prepare_tool_list(
        "srv", { annotated_tool("search"), annotated_tool("fetch"), annotated_tool("search") }, false);
    log::set_record_observer(std::move(previous));

    EXPECT_EQ(names(prepared), std::vector<std::string> { "fetch" });
    EXPECT_EQ(warnings, std::vector<std::string> { "mcp-srv: dropped tool search, listed 2 times" });
    // Cleaning set the policy afresh: the cached "disable" is not kept.
    EXPECT_EQ(prepared.front().policy, ToolPolicy::Ask);
}

// The first tool has zero-width spaces in its name, its description and a schema property key, and
// takes its title from its annotations. The second has a title of its own, which wins over the
// annotations title. Members such as outputSchema and icons do not appear in the result.
TEST(McpToolList, ServerToolsBecomeCleanedDefinitions)
{
    std::vector<Json> listed {
        Json::parse(R"({"name": "a\u200b", "description": "Read\u200bs", "inputSchema": {"type": "object",
            "properties": {"q\u200b": {"type": "string"}}}, "annotations": {"title": "From annotations",
            "readOnlyHint": true, "openWorldHint": false}, "outputSchema": {}, "icons": []})"),
        Json::parse(R"({"name": "b", "title": "Own title", "inputSchema": {}, "annotations": {"title": "ignored"}})"),
    };
    // The second argument marks the server as vetted; this is what lets the read-only,
    // closed-world tool get AutoApprove below.
    auto vetted = convert_server_tools(listed, true);
    ASSERT_TRUE(vetted) << vetted.error().text();
    ASSERT_EQ(vetted->size(), 2u);
    const auto& a = (*vetted)[0];
    EXPECT_EQ(a.name, "a" + std::string(kZeroWidthSpace)) << "the name the server is called with stays whole";
    EXPECT_EQ(a.description, "Reads");
    EXPECT_EQ(a.title, "From annotations");
    // The zero-width space is stripped from the schema's property key as well as from the
    // description.
    EXPECT_EQ(a.input_schema, Json::parse(R"({"properties": {"q": {"type": "string"}}, "type": "object"})"));
    EXPECT_EQ(a.read_only, true);
    EXPECT_EQ(a.open_world, false);
    EXPECT_EQ(a.policy, ToolPolicy::AutoApprove);
    const auto& b = (*vetted)[1];
    EXPECT_EQ(b.title, "Own title");
    EXPECT_EQ(b.description, "") << "a tool without a description is offered with an empty one";
    EXPECT_EQ(b.read_only, std::nullopt);
    // With no hints a tool stays at Ask, even on a vetted server.
    EXPECT_EQ(b.policy, ToolPolicy::Ask);

    auto unvetted = convert_server_tools(listed, false);
    ASSERT_TRUE(unvetted);
    EXPECT_EQ(unvetted->front().policy, ToolPolicy::Ask) << "read-only tools of an unvetted server still ask";
}

// Each case puts a valid tool first, so the error names the bad one by its 1-based position ("tool
// 2"). No message repeats the offending value, such as the string in the first case.
TEST(McpToolList, AMalformedToolFailsTheListWithoutQuotingIt)
{
    struct Case {
        const char* tool;
        const char* expected;
    };
    const Case cases[] = {
        { .tool = R"("secret-ish")", .expected = "tool 2 of the list is not an object" },
        { .tool = R"({"inputSchema": {}})", .expected = "tool 2 of the list has no \"name\" text" },
        { .tool = R"({"name": "x"})", .expected = "tool 2 of the list has no \"inputSchema\" object" },
        { .tool = R"({"name": "x", "inputSchema": {}, "description": 5})",
            .expected = "tool 2 of the list has a \"description\" that is not a text" },
        { .tool = R"({"name": "x", "inputSchema": {}, "annotations": {"readOnlyHint": "yes"}})",
            .expected = "tool 2 of the list has a \"readOnlyHint\" that is not a boolean" },
    };
    for (const auto& c : cases) {
        auto converted
            = convert_server_tools({ Json::parse(R"({"name": "ok", "inputSchema": {}})"), Json::parse(c.tool) }, false);
        ASSERT_FALSE(converted) << c.tool;
        EXPECT_EQ(converted.error().text(), c.expected);
    }
}

// Only a vetted server's tool that is marked read-only and explicitly not open-world is kept from
// sending data out. A missing hint counts as unsafe, and every case still flags private_data and
// service.
TEST(McpToolList, ExposureSendsOutUnlessVettedReadOnlyAndClosedWorld)
{
    struct Case {
        bool vetted;
        std::optional<bool> read_only;
        std::optional<bool> open_world;
        bool sends_out;
    };
    const Case cases[] = {
        { .vetted = true, .read_only = true, .open_world = false, .sends_out = false },
        { .vetted = true, .read_only = true, .open_world = std::nullopt, .sends_out = true },
        { .vetted = true, .read_only = true, .open_world = true, .sends_out = true },
        { .vetted = true, .read_only = std::nullopt, .open_world = false, .sends_out = true },
        { .vetted = false, .read_only = true, .open_world = false, .sends_out = true },
    };
    for (const auto& c : cases) {
        std::vector<ToolDefinition> tools { annotated_tool("t", c.read_only, c.open_world) };
        auto exposure = mcp_tool_exposure(tools, "t", c.vetted);
        EXPECT_EQ(exposure.sends_out, c.sends_out) << c.vetted << " " << c.read_only.value_or(false);
        EXPECT_TRUE(exposure.private_data);
        EXPECT_TRUE(exposure.service);
        EXPECT_FALSE(exposure.mail || exposure.web || exposure.shell || exposure.connector || exposure.read_only_call
            || exposure.changes_files);
    }
    std::vector<ToolDefinition> tools { annotated_tool("t", true, false) };
    // A name that is not in the list gets the most cautious answer: it sends out.
    EXPECT_TRUE(mcp_tool_exposure(tools, "unknown", true).sends_out);
}

// Only content, isError, structuredContent and resultType survive; _meta and unknown members are
// dropped. The dumps show object keys in sorted order, nested objects included.
TEST(McpToolList, ACallResultKeepsOnlyItsFourMembersInKeyOrder)
{
    auto shaped = shape_call_result(
        Json::parse(R"({"_meta": {"x": 1}, "isError": true, "content": [{"type": "text", "text": "t"}], "extra": 1})"));
    EXPECT_EQ(shaped.dump(), R"({"content":[{"text":"t","type":"text"}],"isError":true})");
    auto structured = shape_call_result(
        Json::parse(R"({"structuredContent": {"b": 1, "a": 2}, "resultType": "complete", "content": []})"));
    EXPECT_EQ(structured.dump(), R"({"content":[],"resultType":"complete","structuredContent":{"a":2,"b":1}})");
}

// No input, null, {} and unknown keys all give an empty credential. The object form is read by
// key. The array form must have exactly four slots, in the order token, client_secret, headers,
// env, where null or {} leaves a slot empty. No error may contain the rejected value, here
// "hunter2".
TEST(McpCredentialInput, AcceptedFormsAndErrorsThatNeverShowAValue)
{
    struct Case {
        std::optional<const char*> json {};
        std::optional<std::string> token {};
        std::optional<std::string> client_secret {};
        std::map<std::string, std::string> headers {};
        std::map<std::string, std::string> env {};
        std::optional<std::string> error {};
    };
    const Case cases[] = {
        { .json = std::nullopt },
        { .json = "null" },
        { .json = "{}" },
        { .json = R"({"unknown": 5, "other": "x"})" },
        { .json = R"({"token": "t", "client_secret": null, "headers": {"H": "v"}, "env": {"E": "w"}})",
            .token = "t",
            .headers = { { "H", "v" } },
            .env = { { "E", "w" } } },
        { .json = R"([null, "s", {}, {"API_KEY": "k"}])", .client_secret = "s", .env = { { "API_KEY", "k" } } },
        { .json = R"({"token": 42})", .error = "\"token\" must be a string or null" },
        { .json = R"({"headers": {"H": 1}})", .error = "\"headers\" entry \"H\" must be a string" },
        { .json = R"({"env": "hunter2"})", .error = "\"env\" must be an object of strings" },
        { .json = R"(["hunter2"])", .error = "the array form must hold exactly 4 values" },
        { .json = R"("hunter2")", .error = "expected an object, an array or null" },
    };
    for (const auto& c : cases) {
        std::optional<Json> value;
        if (c.json)
            value = Json::parse(*c.json);
        // An empty optional stands for no credential input at all, which is different from an
        // explicit JSON null.
        auto read = mcp_credential_input_from_json(value);
        const char* shown = c.json.value_or("(none)");
        if (c.error) {
            ASSERT_FALSE(read) << shown;
            EXPECT_EQ(read.error().text(), *c.error);
            EXPECT_EQ(read.error().text().find("hunter2"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(read) << shown << ": " << read.error().text();
        EXPECT_EQ(read->token, c.token) << shown;
        EXPECT_EQ(read->client_secret, c.client_secret) << shown;
        EXPECT_EQ(read->headers, c.headers) << shown;
        EXPECT_EQ(read->env, c.env) << shown;
    }
}

// Only https on the hosted host with path /mcp, with or without a trailing slash, uses the app's
// deep link; a port, query or fragment does not change that. Any other path or host, plain http,
// or an unparsable URL falls back to the loopback callback on the given port, here 9877.
TEST(McpDeepLink, OnlyTheHostedEndpointOverHttpsUsesTheDeepLink)
{
    struct Case {
        const char* url;
        bool deep_link;
    };
    const Case cases[] = {
        { .url = "https://mcp.slack.com/mcp", .deep_link = true },
        { .url = "https://mcp.slack.com/mcp/", .deep_link = true },
        { .url = "https://mcp.slack.com:8443/mcp?x=1#f", .deep_link = true },
        { .url = "https://mcp.slack.com/mcp/sse", .deep_link = false },
        { .url = "http://mcp.slack.com/mcp", .deep_link = false },
        { .url = "https://example.com/mcp", .deep_link = false },
        { .url = "not a url", .deep_link = false },
    };
    for (const auto& c : cases) {
        McpServerConfig config { .id = "s",
            .display_name = "S",
            .description = std::nullopt,
            .transport = McpHttpConfig { .url = c.url, .auth = OAuthAuth {}, .request_headers = {} } };
        EXPECT_EQ(uses_deep_link_redirect(config), c.deep_link) << c.url;
        EXPECT_EQ(oauth_redirect_uri(config, 9877),
            c.deep_link ? "korvan-zelvo://oauth/callback" : "http://127.0.0.1:9877/callback")
            << c.url;
    }
    // A stdio server has no URL, so it never uses the deep link.
    McpServerConfig stdio { .id = "s",
        .display_name = "S",
        .description = std::nullopt,
        .transport = McpStdioConfig { .command = "npx", .args = {}, .env = {}, .secret_env = {} } };
    EXPECT_FALSE(uses_deep_link_redirect(stdio));
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
