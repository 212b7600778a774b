// One tool server's record: the strict reader, the exact writer, the id rule and the connection comparison.

#include "support/temp_dir.h"
#include "tools/connectors/mcp/mcp_server_config.h"
#include "tools/connectors/mcp/mcp_servers_file.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools::connectors::mcp {
namespace {

// Loads an expected text by file name from the directory given by the ZV_MCP_GOLDEN_DIR macro, so
// the writer's output can be compared with it byte for byte.
std::string golden(const char* name)
{
    return test::read_test_file(std::filesystem::path(ZV_MCP_GOLDEN_DIR) / name);
}

// Every form the writer knows: each transport and auth kind, empty and full containers, absent and empty
// description, nulls of the oauth form, quoting and non-ASCII text.
std::vector<McpServerConfig> every_form()
{
    // Seven servers, one for each shape the writer must spell: full stdio with env keys listed out
    // of byte order and a value holding quotes and a backslash sequence, stdio with an empty
    // description and default containers, OAuth with every member left at its default, OAuth with
    // every member set plus request headers, token auth on a plain-http loopback address, secret
    // headers with and without a prefix, and no auth. Descriptions are given, empty or absent
    // across them.
    return {
        { .id = "files",
            .display_name = "Fichiers é 文件",
            .description = "Local files",
            .transport = McpStdioConfig { .command = "npx",
                .args = { "-y", "@scope/server" },
                .env = { { "B_QUOTE", R"(say "hi"\n)" }, { "A_FIRST", "1" } },
                .secret_env = { "API_KEY" } } },
        { .id = "bare",
            .display_name = "Bare",
            .description = "",
            .transport = McpStdioConfig { .command = "/usr/bin/server" } },
        { .id = "cloud",
            .display_name = "Cloud",
            .transport = McpHttpConfig { .url = "https://mcp.example.com/mcp", .auth = OAuthAuth {} } },
        { .id = "fixed",
            .display_name = "Fixed client",
            .transport = McpHttpConfig { .url = "https://mcp.example.com/fixed",
                .auth = OAuthAuth { .scopes = { "read", "write" },
                    .client_id = "client-1",
                    .resource = "https://mcp.example.com/",
                    .authorize_params = { { "prompt", "consent" } } },
                .request_headers = { { "X-Team", "blue" } } } },
        { .id = "tok",
            .display_name = "Token",
            .transport
            = McpHttpConfig { .url = "http://127.0.0.1:8080/mcp", .auth = TokenAuth { .scheme = "Bearer" } } },
        { .id = "hdr",
            .display_name = "Headers",
            .transport = McpHttpConfig { .url = "https://api.example.com/mcp",
                .auth = HeadersAuth { .headers
                    = { { .name = "X-Api-Key" }, { .name = "Authorization", .prefix = "Key " } } } } },
        { .id = "open",
            .display_name = "Open",
            .transport = McpHttpConfig { .url = "https://open.example.com/mcp", .auth = NoAuth {} } },
    };
}

// A round trip: the exact text must match the golden file, and reading that text must give back
// the same seven records.
TEST(McpServerConfig, WritesTheExactTextAndReadsItBack)
{
    // The writer returns a result that may carry an error; the assertion prints that text instead
    // of failing blind.
    auto text = mcp_servers_to_text(every_form());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    // Byte-for-byte comparison, so key order, indentation, escaping and the treatment of non-ASCII
    // text are all fixed by the golden file.
    EXPECT_EQ(*text, golden("mcp_servers.json"));

    auto read = mcp_servers_from_text(*text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    // Equality with the input shows the reader loses nothing the writer emits, including the
    // absent description against the empty one.
    EXPECT_EQ(*read, every_form());

    // An empty list still writes the `servers` member: two-space indent, an empty array and no
    // trailing newline.
    EXPECT_EQ(mcp_servers_to_text({}).value(), "{\n  \"servers\": []\n}");
}

// The reader is more lenient than the writer: it takes a null description, keys in any order (the
// `transport` tag after its fields), unknown keys at any level, and missing optional members, and
// fills in the defaults.
TEST(McpServerConfig, ReadsWhatTheWriterNeverWrites)
{
    // Each case holds the raw JSON of one server and the record it must read to.
    struct Case {
        const char* name;
        const char* json;
        McpServerConfig expect;
    };
    // In the last case the stdio record also carries `url` and `auth`; they are ignored rather
    // than refused, and the result has only stdio fields.
    const Case cases[] = {
        { .name = "null description, defaults of stdio, tags after their fields, unknown keys",
            .json = R"({"args": [], "transport": "stdio", "command": "srv", "extra": {"env": 5},
                        "description": null, "display_name": "S", "id": "s", "version": 3})",
            .expect = { .id = "s", .display_name = "S", .transport = McpStdioConfig { .command = "srv" } } },
        { .name = "http without request_headers, oauth with only its type and an unknown key",
            .json = R"({"id": "o", "display_name": "O", "transport": "http", "url": "https://x/",
                        "auth": {"type": "oauth", "flow": "pkce"}})",
            .expect = { .id = "o",
                .display_name = "O",
                .transport = McpHttpConfig { .url = "https://x/", .auth = OAuthAuth {} } } },
        { .name = "oauth nulls",
            .json = R"({"id": "o", "display_name": "O", "transport": "http", "url": "u", "request_headers": {},
                        "auth": {"client_id": null, "resource": null, "type": "oauth", "scopes": ["a"]}})",
            .expect = { .id = "o",
                .display_name = "O",
                .transport = McpHttpConfig { .url = "u", .auth = OAuthAuth { .scopes = { "a" } } } } },
        { .name = "a header without prefix, unknown keys in header and auth",
            .json = R"({"id": "h", "display_name": "H", "transport": "http", "url": "u",
                        "auth": {"type": "headers", "headers": [{"name": "K", "note": 1}], "x": null}})",
            .expect = { .id = "h",
                .display_name = "H",
                .transport = McpHttpConfig { .url = "u", .auth = HeadersAuth { .headers = { { .name = "K" } } } } } },
        { .name = "a stdio server keeps no http keys",
            .json = R"({"id": "s", "display_name": "S", "transport": "stdio", "command": "c", "args": ["a"],
                        "url": 5, "auth": "none", "env": {"K": "v"}, "secret_env": ["T"]})",
            .expect = { .id = "s",
                .display_name = "S",
                .transport = McpStdioConfig { .command = "c",
                    .args = { "a" },
                    .env = { { "K", "v" } },
                    .secret_env = { "T" } } } },
    };
    // Each case goes through the strict JSON parser first, so a failure there points at the
    // literal and not at the server reader.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = core::parse_strict_json(c.json);
        ASSERT_TRUE(json.has_value()) << json.error().text();
        // This reads a single server object, not a whole file, so no `servers` wrapper is needed
        // here.
        auto server = mcp_server_config_from_json(*json);
        ASSERT_TRUE(server.has_value()) << server.error().text();
        EXPECT_EQ(*server, c.expect);
    }
}

// Every bad input refuses the whole text, not just one server. The error names the path of the
// offending key and must never quote a value.
TEST(McpServerConfig, RefusesTheWholeFileWithTheKeyAndNeverTheValue)
{
    // Every value that could be a secret holds "sk-secret"; no error text may repeat it.
    struct Case {
        const char* json; // one server object, put into {"servers": [...]}; or the whole text when `whole`
        const char* error;
        // When false, the case is wrapped as `{"servers": [` + json + `]}`, which adds the `member
        // servers: element 0:` prefix seen in the first expected error.
        bool whole = false;
    };
    const Case cases[] = {
        { .json = R"({"display_name": "N", "transport": "stdio", "command": "c", "args": []})",
            .error = "member `servers`: element 0: missing member `id`" },
        { .json = R"({"id": "a", "transport": "stdio", "command": "c", "args": []})",
            .error = "missing member `display_name`" },
        { .json = R"({"id": "a", "display_name": "A", "command": "c", "args": []})",
            .error = "missing member `transport`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "stdio", "args": []})",
            .error = "missing member `command`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "stdio", "command": "c"})",
            .error = "missing member `args`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "auth": {"type": "none"}})",
            .error = "missing member `url`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u"})",
            .error = "missing member `auth`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u", "auth": {}})",
            .error = "member `auth`: missing member `type`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u", "auth": {"type": "token"}})",
            .error = "member `auth`: missing member `scheme`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u", "auth": {"type": "headers"}})",
            .error = "member `auth`: missing member `headers`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u",
                      "auth": {"type": "headers", "headers": [{"prefix": "sk-secret"}]}})",
            .error = "member `auth`: member `headers`: element 0: missing member `name`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u",
                      "auth": {"type": "headers", "headers": ["sk-secret"]}})",
            .error = "member `headers`: element 0: expected an object, got string" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "sse", "url": "sk-secret"})",
            .error = "member `transport`: unknown variant, expected `stdio` or `http`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "HTTP", "url": "u"})",
            .error = "member `transport`: unknown variant" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u", "auth": {"type": "sk-secret"}})",
            .error = "member `type`: unknown variant, expected one of `oauth`, `token`, `headers`, `none`" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u", "auth": {"type": "Token"}})",
            .error = "member `type`: unknown variant" },
        { .json = R"({"id": 7, "display_name": "A", "transport": "stdio", "command": "c", "args": []})",
            .error = "member `id`: expected a string, got number" },
        { .json = R"({"id": "a", "display_name": "A", "description": 1, "transport": "stdio", "command": "c",
                      "args": []})",
            .error = "member `description`: expected a string, got number" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "stdio", "command": "c", "args": ["x", 2]})",
            .error = "member `args`: element 1" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "stdio", "command": "c", "args": [],
                      "env": {"TOKEN": ["sk-secret"]}})",
            .error = "member `env`: member `TOKEN`: expected a string, got array" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "stdio", "command": "c", "args": [],
                      "env": null})",
            .error = "member `env`: expected an object, got null" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u", "auth": {"type": "none"},
                      "request_headers": {"X-Key": {"v": "sk-secret"}}})",
            .error = "member `request_headers`: member `X-Key`: expected a string, got object" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u",
                      "auth": {"type": "oauth", "client_id": 5}})",
            .error = "member `auth`: member `client_id`: expected a string, got number" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "http", "url": "u",
                      "auth": {"type": "oauth", "authorize_params": {"p": 1}}})",
            .error = "member `authorize_params`: member `p`: expected a string, got number" },
        { .json = R"({"id": "a", "display_name": "A", "transport": "stdio", "command": "c", "args": [],
                      "command": "sk-secret"})",
            .error = "duplicate key \"command\" at line 2" },
        { .json = "[{\"id\": \"a\"}] x", .error = "trailing characters at line 1, column 15", .whole = true },
        { .json = "", .error = "line 1, column 1", .whole = true },
        { .json = " \n\t ", .error = "line 2", .whole = true },
        { .json = "\xEF\xBB\xBF[]", .error = "line 1, column 1", .whole = true },
        { .json = R"({"servers": {}})", .error = "member `servers`: expected an array, got object", .whole = true },
        { .json = R"("servers")",
            .error = "expected an object with `servers` or an array of servers, got string",
            .whole = true },
    };
    // SCOPED_TRACE prints the raw JSON, since these cases have no names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // A whole text is used as given; one server object is placed as the sole element of a
        // `servers` array.
        auto text = c.whole ? std::string(c.json) : std::string(R"({"servers": [)") + c.json + "]}";
        auto servers = mcp_servers_from_text(text);
        ASSERT_FALSE(servers.has_value());
        const auto& error = servers.error().text();
        // Only containment is checked, so the reader may add context around the expected path.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Every value that could be secret is "sk-secret", so this one search covers a value
        // leaking through a type error, an unknown variant or a duplicate key.
        EXPECT_EQ(error.find("sk-secret"), std::string::npos) << error;
    }
}

// Ids may hold dots, spaces and non-ASCII letters. They are refused when empty, when they hold
// `/`, `:` or a backslash, or when they hold an ASCII or C1 control character. U+00A0 is the first
// code point past the C1 range and is accepted.
TEST(McpServerConfig, ServerIdRule)
{
    struct Case {
        std::string id;
        bool valid;
    };
    // NUL has to be built with an explicit length of 3; a plain literal would stop at the NUL and
    // test "a" instead.
    const Case cases[] = {
        { .id = "github", .valid = true }, { .id = "..", .valid = true }, { .id = "my server", .valid = true },
        { .id = "café-ñ", .valid = true }, { .id = "\xC2\xA0", .valid = true }, // U+00A0, just past the control range
        { .id = "", .valid = false }, { .id = "a/b", .valid = false }, { .id = "a:b", .valid = false },
        { .id = "a\\b", .valid = false }, { .id = "a\tb", .valid = false },
        { .id = std::string("a\0b", 3), .valid = false }, { .id = "a\x7F", .valid = false },
        { .id = "a\xC2\x85", .valid = false }, // U+0085
        { .id = "\xC2\x9F", .valid = false }, // U+009F
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto checked = validate_mcp_server_id(c.id);
        // Only validity is compared here; the refused cases also check the error text below.
        EXPECT_EQ(checked.has_value(), c.valid);
        if (!c.valid) {
            // The error repeats the id exactly as given, controls included.
            EXPECT_EQ(checked.error().text(), "invalid MCP server id: " + c.id);
        }
    }
    // The connector id is "mcp-" followed by the server id unchanged; the space is kept.
    EXPECT_EQ(mcp_connector_id("my server"), "mcp-my server");
}

// The bounds a page's server must keep: each is taken at its value and refused one byte past it.
TEST(McpServerConfig, SizeBoundsOfAServer)
{
    // The stdio record with empty command and description takes this many bytes beside its three texts.
    const McpServerConfig frame {
        .id = "", .display_name = "", .description = "", .transport = McpStdioConfig { .command = "" }
    };
    // The record's JSON size with all three texts empty. The texts below use only 'i', 'n' and
    // 'c', which need no escaping, so each character adds exactly one byte to the dump.
    const std::size_t frame_bytes = mcp_server_config_to_json(frame).dump().size();
    struct Case {
        std::size_t id;
        std::size_t name;
        std::size_t command;
        std::string error;
    };
    // With id 1 and name 1, the whole record is frame_bytes + 2 + command bytes. A command of
    // 65536 - frame_bytes - 2 gives exactly 65536 bytes, the largest size allowed. One more byte
    // gives 65537, which is refused. Id and name are each allowed up to 256 bytes and refused at
    // 257, and those checks report before the total size.
    const Case cases[] = {
        { .id = 256, .name = 256, .command = 1, .error = "" },
        { .id = 257, .name = 1, .command = 1, .error = "MCP server id is too long: at most 256 bytes" },
        { .id = 1, .name = 257, .command = 1, .error = "MCP server name is too long: at most 256 bytes" },
        { .id = 1, .name = 1, .command = 65536 - frame_bytes - 2, .error = "" },
        { .id = 1,
            .name = 1,
            .command = 65536 - frame_bytes - 1,
            .error = "MCP server settings are too large: at most 65536 bytes" },
    };
    for (const auto& c : cases) {
        // The trace label is the sum of the three lengths, which is enough to tell the cases
        // apart.
        SCOPED_TRACE(c.id + c.name + c.command);
        const McpServerConfig server { .id = std::string(c.id, 'i'),
            .display_name = std::string(c.name, 'n'),
            .description = "",
            .transport = McpStdioConfig { .command = std::string(c.command, 'c') } };
        auto checked = check_mcp_server_size(server);
        // An empty expected error means the server must be accepted.
        EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error);
    }
}

// Only the connection counts. Id, display name and description are ignored. Env is compared as a
// map, so its order does not matter, and a missing secret_env equals an empty one. The URL is
// compared with exact case, and a null client id equals a missing one.
TEST(McpServerConfig, TransportEqualComparesTheConnectionOnly)
{
    // The literals must be valid, since both .value() calls are taken unchecked.
    auto read
        = [](const char* json) { return mcp_server_config_from_json(core::parse_strict_json(json).value()).value(); };
    // Carries an id, name and description that the first case changes, to show they play no part
    // in the comparison.
    const auto stdio = read(R"({"id": "a", "display_name": "A", "description": "d", "transport": "stdio",
        "command": "c", "args": ["x"], "env": {"A": "1", "B": "2"}})");
    // Secret headers with a prefix, plus one request header, give the http cases three separate
    // parts to vary.
    const auto http = read(R"({"id": "h", "display_name": "H", "transport": "http", "url": "https://x/mcp",
        "auth": {"type": "headers", "headers": [{"name": "K", "prefix": "P "}]}, "request_headers": {"R": "1"}})");
    struct Case {
        const char* name;
        McpServerConfig a;
        const char* b;
        bool equal;
    };
    // Each unequal case changes one part of the connection: an env value, a secret variable, URL
    // case, a header prefix, a request header, OAuth scopes or the auth kind.
    const Case cases[] = {
        { .name = "env in another order, other id, name and description",
            .a = stdio,
            .b = R"({"id": "z", "display_name": "Z", "transport": "stdio", "command": "c", "args": ["x"],
                     "env": {"B": "2", "A": "1"}, "secret_env": []})",
            .equal = true },
        { .name = "another env value",
            .a = stdio,
            .b = R"({"id": "a", "display_name": "A", "transport": "stdio", "command": "c", "args": ["x"],
                     "env": {"A": "1", "B": "3"}})",
            .equal = false },
        { .name = "a secret variable added",
            .a = stdio,
            .b = R"({"id": "a", "display_name": "A", "transport": "stdio", "command": "c", "args": ["x"],
                     "env": {"A": "1", "B": "2"}, "secret_env": ["T"]})",
            .equal = false },
        { .name = "URL differing in letter case",
            .a = http,
            .b = R"({"id": "h", "display_name": "H", "transport": "http", "url": "https://X/mcp",
                     "auth": {"type": "headers", "headers": [{"name": "K", "prefix": "P "}]}, "request_headers": {"R": "1"}})",
            .equal = false },
        { .name = "another header prefix",
            .a = http,
            .b = R"({"id": "h", "display_name": "H", "transport": "http", "url": "https://x/mcp",
                     "auth": {"type": "headers", "headers": [{"name": "K"}]}, "request_headers": {"R": "1"}})",
            .equal = false },
        { .name = "a request header added",
            .a = http,
            .b = R"({"id": "h", "display_name": "H", "transport": "http", "url": "https://x/mcp",
                     "auth": {"type": "headers", "headers": [{"name": "K", "prefix": "P "}]},
                     "request_headers": {"R": "1", "S": "2"}})",
            .equal = false },
        { .name = "other oauth scopes",
            .a = read(R"({"id": "o", "display_name": "O", "transport": "http", "url": "u",
                          "auth": {"type": "oauth", "scopes": ["a"], "client_id": null}})"),
            .b = R"({"id": "o", "display_name": "O", "transport": "http", "url": "u",
                     "auth": {"type": "oauth", "scopes": ["a", "b"]}})",
            .equal = false },
        { .name = "null and missing client id",
            .a = read(R"({"id": "o", "display_name": "O", "transport": "http", "url": "u",
                          "auth": {"type": "oauth", "client_id": null}})"),
            .b = R"({"id": "o", "display_name": "O", "transport": "http", "url": "u", "auth": {"type": "oauth"}})",
            .equal = true },
        { .name = "token and none auth",
            .a = read(R"({"id": "o", "display_name": "O", "transport": "http", "url": "u",
                          "auth": {"type": "token", "scheme": "Bearer"}})"),
            .b = R"({"id": "o", "display_name": "O", "transport": "http", "url": "u", "auth": {"type": "none"}})",
            .equal = false },
    };
    // `b` is read inside the loop because the cases keep it as a literal; `a` is already a record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = read(c.b);
        // Both argument orders are checked, so the comparison must be symmetric.
        EXPECT_EQ(mcp_transport_equal(c.a, b), c.equal);
        EXPECT_EQ(mcp_transport_equal(b, c.a), c.equal);
    }
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
