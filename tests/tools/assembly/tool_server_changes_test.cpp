// The decisions of a tool server's save and removal, before anything is written: which secrets go, whether the
// connection changed, and the list that is written.

#include "support/tools/tool_server_configs.h"
#include "tools/assembly/tool_server_changes.h"
#include "tools/connectors/mcp/mcp_server_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelvo::tools::assembly {
namespace {

namespace mcp = connectors::mcp;
using mcp::CustomHeader;
using mcp::HeadersAuth;
using mcp::McpHttpConfig;
using mcp::TokenAuth;
using test::http_server;
using test::ids_of;
using test::stdio_server;

// Each row saves one server over a saved list and checks the plan's is_new and connection_changed
// flags and the secret keys it deletes; keys take forms such as "mcp-s:header:X-Old",
// "mcp-s:env:API_KEY" or "mcp-s:binding".
TEST(McpServerSavePlan, WhatAnEditChanges)
{
    // Builds header authentication with one empty-prefixed entry per name; each name reappears in
    // a key such as "mcp-s:header:X-Old".
    const auto headers = [](std::vector<std::string> names) {
        HeadersAuth auth;
        for (auto& name : names)
            auth.headers.push_back(CustomHeader { .name = std::move(name), .prefix = "" });
        return mcp::HttpAuth(auth);
    };
    auto renamed = [](McpServerConfig server) {
        server.display_name = "Renamed";
        server.description = "new words";
        return server;
    };
    // url_a and header_changed share the URL and the X-Old auth header; header_changed only adds
    // the plain request header X-Plain, which is not an auth header, so its row expects no key to
    // be deleted.
    const auto url_a = http_server("s", "https://a.test/mcp", headers({ "X-Old" }));
    auto url_b = http_server("s", "https://b.test/mcp", headers({ "X-New" }));
    auto header_changed = http_server("s", "https://a.test/mcp", headers({ "X-Old" }));
    std::get<McpHttpConfig>(header_changed.transport).request_headers["X-Plain"] = "2";
    // The third argument lists secret environment names, which show up as "mcp-s:env:API_KEY" and
    // "mcp-s:env:OTHER_KEY" in the plans below; MODE is a plain variable.
    const auto local = stdio_server("s", { { "MODE", "a" } }, { "API_KEY" });
    const auto local_env = stdio_server("s", { { "MODE", "b" } }, { "OTHER_KEY" });

    struct Case {
        const char* name;
        std::vector<McpServerConfig> saved;
        McpServerConfig server;
        bool is_new;
        bool connection_changed;
        // must_delete is only a subset check: the plan may list more keys, bounded by the prefix
        // check in the loop.
        std::vector<std::string> must_delete; // among the keys to delete (empty with `none`)
        bool none; // nothing is deleted
    };
    // In the first row the saved list holds only "other", yet url_a's keys under "s" are still
    // deleted; a URL, environment or auth change deletes the keys of both the old and the new
    // config, and the binding in the URL and environment rows.
    const Case cases[] = {
        { .name = "a new server drops what an earlier server left under its id",
            .saved = { stdio_server("other") },
            .server = url_a,
            .is_new = true,
            .connection_changed = true,
            .must_delete = { "mcp-s:header:X-Old", "mcp-s:binding" },
            .none = false },
        { .name = "name and description only",
            .saved = { url_a },
            .server = renamed(url_a),
            .is_new = false,
            .connection_changed = false,
            .must_delete = {},
            .none = true },
        { .name = "a plain request header changes the connection, not where secrets go",
            .saved = { url_a },
            .server = header_changed,
            .is_new = false,
            .connection_changed = true,
            .must_delete = {},
            .none = true },
        { .name = "a new URL drops the secrets of both versions",
            .saved = { url_a },
            .server = url_b,
            .is_new = false,
            .connection_changed = true,
            .must_delete = { "mcp-s:header:X-Old", "mcp-s:header:X-New", "mcp-s:binding" },
            .none = false },
        { .name = "a local server's environment drops both versions' secret variables",
            .saved = { local },
            .server = local_env,
            .is_new = false,
            .connection_changed = true,
            .must_delete = { "mcp-s:env:API_KEY", "mcp-s:env:OTHER_KEY", "mcp-s:binding" },
            .none = false },
        { .name = "another authentication kind",
            .saved = { url_a },
            .server = http_server("s", "https://a.test/mcp", TokenAuth { "Bearer" }),
            .is_new = false,
            .connection_changed = true,
            .must_delete = { "mcp-s:header:X-Old", "mcp-s:token" },
            .none = false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_mcp_server_save(c.saved, c.server);
        EXPECT_EQ(plan.is_new, c.is_new);
        EXPECT_EQ(plan.connection_changed, c.connection_changed);
        if (c.none) {
            EXPECT_TRUE(plan.secrets_to_delete.empty()) << plan.secrets_to_delete.size() << " keys";
        }
        for (const auto& key : c.must_delete)
            EXPECT_NE(std::find(plan.secrets_to_delete.begin(), plan.secrets_to_delete.end(), key),
                plan.secrets_to_delete.end())
                << key;
        // Every planned key must carry the prefix of server "s", so in the first row nothing of
        // the saved server "other" is deleted.
        for (const auto& key : plan.secrets_to_delete)
            EXPECT_TRUE(key.starts_with("mcp-s")) << key;
    }
}

// The list to be written comes back in plan.servers: an edited id keeps its index, and a new id is
// appended.
TEST(McpServerSavePlan, AnEditKeepsItsPlaceAndANewServerGoesLast)
{
    auto edited = stdio_server("b");
    edited.display_name = "Edited";
    auto plan = plan_mcp_server_save({ stdio_server("a"), stdio_server("b"), stdio_server("c") }, edited);
    EXPECT_EQ(ids_of(plan.servers), (std::vector<std::string> { "a", "b", "c" }));
    EXPECT_EQ(plan.servers[1].display_name, "Edited");

    // Appended after "c" although "b" would sort between them: the plan applies no sorting.
    plan = plan_mcp_server_save({ stdio_server("a"), stdio_server("c") }, stdio_server("b"));
    EXPECT_EQ(ids_of(plan.servers), (std::vector<std::string> { "a", "c", "b" }));
}

// Removal matches ids as whole strings: every equal id is removed, and the rest keep their order.
TEST(McpServerRemovePlan, EveryMatchGoesTheOthersKeepTheirOrder)
{
    struct Case {
        std::vector<std::string> saved;
        std::string removed;
        std::size_t matches;
        std::vector<std::string> kept;
    };
    // A duplicate id gives two matches; an unknown id or an empty list gives none; "../a" matches
    // only itself and leaves "a", so ids get no path normalisation.
    const Case cases[] = {
        { { "a", "b", "c" }, "b", 1, { "a", "c" } },
        { { "a", "b", "a" }, "a", 2, { "b" } },
        { { "a", "b" }, "x", 0, { "a", "b" } },
        { {}, "x", 0, {} },
        { { "a", "../a" }, "../a", 1, { "a" } },
    };
    for (const auto& c : cases) {
        std::vector<McpServerConfig> saved;
        for (const auto& server_id : c.saved)
            saved.push_back(stdio_server(server_id));
        auto plan = plan_mcp_server_removal(saved, c.removed);
        EXPECT_EQ(plan.matches.size(), c.matches) << c.removed;
        EXPECT_EQ(ids_of(plan.kept), c.kept) << c.removed;
    }
}

} // namespace
} // namespace zelvo::tools::assembly
