// "get_tool_registry" and "get_builtin_tools" through the real dispatcher: the manifest of each combination of
// facets, status, activity and first success, the effective policies and always-allowed tools, and the reader of
// stored results with the store on and off.

#include "account/active_account.h"
#include "app/dispatch.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "support/tools/latched_connector.h"
#include "support/tools/scripted_connector.h"
#include "tools/registry/tool_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace zelvo::app {
namespace {

using core::Json;
using tools::ConnectorActivity;
using tools::ToolPolicy;

// Drives get_tool_registry and get_builtin_tools through a LiveApp that holds a fresh active
// account and tool registry as states, with XDG_CONFIG_HOME pointed into the fixture's own temp
// directory. Each test sets connectors, activity and stored state straight on the registry, then
// checks the reply text, either whole or by fragment. The view writes its JSON text itself and
// keeps each connector's text between views. So the tests check that this text matches nlohmann's
// dump, fails as nlohmann fails on text that is not UTF-8, and follows every change made between
// views.
struct ViewFixture {
    test::TempDir home;
    // Members are built in declaration order, so the variable already points under home before the
    // LiveApp below is constructed.
    test::ScopedEnv config { "XDG_CONFIG_HOME", (home.path() / "config").c_str() };
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    // The app gets the same account and registry objects the test holds, so changes made through
    // f.registry show in the next call.
    test::LiveApp live { { .invoke_handler = handle_invoke, .states = { active, registry } } };

    // Sends the command with an empty argument object. The checks are EXPECTs rather than ASSERTs,
    // so a failed reply is still returned and the caller's comparison shows its text.
    std::string call(std::string command) const
    {
        auto outcome = live.call_json(std::move(command), Json::object());
        EXPECT_TRUE(outcome.handled);
        EXPECT_TRUE(outcome.reply.ok) << outcome.reply.payload;
        return outcome.reply.payload;
    }
};

TEST(RegistryView, OneManifestPerStatusCombination)
{
    // One row per setup: status applies a status text, activity records the last attempt,
    // succeeded_once marks a first success, and manifest is the exact text expected inside the
    // one-element array.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<tools::Connector>()> make;
        std::optional<std::string> status = std::nullopt;
        std::optional<ConnectorActivity> activity = std::nullopt;
        bool succeeded_once = false;
        const char* manifest;
    };
    const Case cases[] = {
        { .name = "no setup, no session, no status",
            .make = [] { return std::make_shared<test::ScriptedConnector>("filesystem"); },
            .manifest = R"({"id":"filesystem","display_name":"filesystem","version":"1.0.0","icon":null,)"
                        R"("auth":{"type":"none"},"capabilities":{"credentials":false,"session":false},"tools":[],)"
                        R"("enabled":true,"readiness":{"state":"ready"},"activity":null,"status":{"state":"ready"}})" },
        { .name = "a status text blocks it",
            .make = [] { return std::make_shared<test::ScriptedConnector>("filesystem"); },
            .status = "Add a folder to grant access",
            .manifest = R"({"id":"filesystem","display_name":"filesystem","version":"1.0.0","icon":null,)"
                        R"("auth":{"type":"none"},"capabilities":{"credentials":false,"session":false},"tools":[],)"
                        R"("enabled":true,"readiness":{"state":"blocked","reason":"Add a folder to grant access"},)"
                        R"("activity":null,"status":{"state":"not_ready","reason":"Add a folder to grant access"}})" },
        { .name = "a session never opened",
            .make =
                [] {
                    auto connector = std::make_shared<test::ScriptedConnector>("mcp-box");
                    // With a session and no recorded activity the manifest shows activity untried
                    // and status not_ready with the reason Not connected yet, while readiness
                    // stays ready.
                    connector->with_session();
                    return connector;
                },
            .manifest = R"({"id":"mcp-box","display_name":"mcp-box","version":"1.0.0","icon":null,)"
                        R"("auth":{"type":"none"},"capabilities":{"credentials":false,"session":true},"tools":[],)"
                        R"("enabled":true,"readiness":{"state":"ready"},"activity":{"state":"untried"},)"
                        R"("status":{"state":"not_ready","reason":"Not connected yet"}})" },
        { .name = "credentials that failed before any success",
            .make = [] { return std::make_shared<test::LatchedConnector>("luminance"); },
            .activity = ConnectorActivity::failed("credentials not configured"),
            .manifest = R"({"id":"luminance","display_name":"luminance","version":"1.0.0","icon":null,)"
                        R"("auth":{"type":"none"},"capabilities":{"credentials":true,"session":false},"tools":[],)"
                        R"("enabled":true,"readiness":{"state":"ready"},)"
                        R"("activity":{"state":"failed","error":"credentials not configured"},)"
                        R"("status":{"state":"not_ready","reason":"credentials not configured"}})" },
        { .name = "a failure after a first success is a warning",
            .make = [] { return std::make_shared<test::LatchedConnector>("luminance"); },
            .activity = ConnectorActivity::failed("authentication failed: expired"),
            .succeeded_once = true,
            .manifest = R"({"id":"luminance","display_name":"luminance","version":"1.0.0","icon":null,)"
                        R"("auth":{"type":"none"},"capabilities":{"credentials":true,"session":false},"tools":[],)"
                        R"("enabled":true,"readiness":{"state":"ready"},)"
                        R"("activity":{"state":"failed","error":"authentication failed: expired"},)"
                        R"("status":{"state":"warning","error":"authentication failed: expired"}})" },
        { .name = "succeeded",
            .make = [] { return std::make_shared<test::LatchedConnector>("luminance"); },
            .activity = ConnectorActivity::succeeded(),
            .succeeded_once = true,
            .manifest = R"({"id":"luminance","display_name":"luminance","version":"1.0.0","icon":null,)"
                        R"("auth":{"type":"none"},"capabilities":{"credentials":true,"session":false},"tools":[],)"
                        R"("enabled":true,"readiness":{"state":"ready"},"activity":{"state":"succeeded"},)"
                        R"("status":{"state":"ready"}})" },
    };
    // A fresh fixture per row keeps one row's registry state out of the next. The rows show that
    // readiness follows only the status text, while status combines it with activity and first
    // success. A failure before any success is not_ready with the error as reason, and the same
    // failure after a first success is a warning carrying the error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewFixture f;
        auto connector = c.make();
        // The cast is unchecked, so only rows whose make returns a ScriptedConnector may set
        // status.
        if (c.status)
            std::static_pointer_cast<test::ScriptedConnector>(connector)->set_status(c.status);
        f.registry->register_connector(connector);
        if (c.activity)
            f.registry->set_activity(connector->id(), *c.activity);
        if (c.succeeded_once)
            f.registry->change_state(
                [&](tools::ConnectorState& state) { state.succeeded_once.insert(std::string(connector->id())); });
        // The comparison is on the exact text, so key order and the absence of spaces are part of
        // what is tested.
        EXPECT_EQ(f.call("get_tool_registry"), std::string("[") + c.manifest + "]");
    }
}

TEST(RegistryView, EffectivePoliciesAndAlwaysAllowedTools)
{
    ViewFixture f;
    // Every tool declares Ask, so any other policy in the view comes from the stored state below.
    auto server = std::make_shared<test::ScriptedConnector>("mcp-box",
        std::vector<tools::ToolDefinition> { test::tool_named("list", ToolPolicy::Ask),
            test::tool_named("drop", ToolPolicy::Ask), test::tool_named("changed", ToolPolicy::Ask) });
    server->set_fingerprints(true); // as a tool server's connector answers
    f.registry->register_connector(server);
    // A switched-off connector is still listed, with enabled false.
    f.registry->set_enabled_state("mcp-box", false);
    // list's approval has no stored definition, changed's approval holds a definition other than
    // the current one, and drop is disabled outright. always_allowed gets list as a placeholder
    // and drop with an older definition.
    f.registry->change_state([](tools::ConnectorState& state) {
        state.tool_policies["mcp-box"]["list"] = ToolPolicy::AutoApprove; // no fingerprint yet: recorded now
        state.tool_policies["mcp-box"]["drop"] = ToolPolicy::Disable;
        state.tool_policies["mcp-box"]["changed"] = ToolPolicy::AutoApprove;
        state.approved_tools["mcp-box"]["changed"] = "an older definition";
        state.always_allowed["mcp-box"]["list"] = "";
        state.always_allowed["mcp-box"]["drop"] = "an older definition";
    });
    // With fingerprints on, the registry gives the current definition's fingerprint, which then
    // replaces list's placeholder so its always-allowed entry matches.
    auto expected_list_fingerprint = f.registry->tool_fingerprint("mcp-box", "list");
    ASSERT_TRUE(expected_list_fingerprint);
    f.registry->change_state(
        [&](tools::ConnectorState& state) { state.always_allowed["mcp-box"]["list"] = *expected_list_fingerprint; });

    auto manifests = Json::parse(f.call("get_tool_registry"));
    ASSERT_EQ(manifests.size(), 1u);
    const Json& manifest = manifests[0];
    EXPECT_EQ(manifest["enabled"], false);
    std::vector<std::string> policies;
    for (const auto& tool : manifest["tools"])
        policies.push_back(tool["name"].get<std::string>() + "=" + tool["policy"].get<std::string>());
    // Tools keep the order they were declared in. changed falls back to its declared ask because
    // its approval holds another definition, while list keeps auto_approve.
    EXPECT_EQ(policies, (std::vector<std::string> { "list=auto_approve", "drop=disable", "changed=ask" }));
    // Only list, whose stored value equals its current fingerprint, is listed; drop, stored with
    // an older definition, is left out.
    EXPECT_EQ(manifest["always_allowed"], Json::array({ "list" }));
    // Building the view has a side effect: it stores list's current fingerprint as the definition
    // its approval holds for.
    EXPECT_EQ(f.registry->snapshot_state().approved_tools["mcp-box"]["list"], *expected_list_fingerprint)
        << "the first look records the definition the approval holds for";
}

// The view writes its text itself: every string it writes must come out as nlohmann writes it (the reply was
// nlohmann's before), and a text that is not UTF-8 must fail the reply as nlohmann's writer fails it.
TEST(RegistryView, TextsAreWrittenAsNlohmannWritesThem)
{
    // All 32 control characters, the NUL included, each of which must be escaped in JSON.
    std::string controls;
    for (char c = 0; c < 0x20; ++c)
        controls.push_back(c);
    const std::string texts[] = {
        controls,
        "\"quoted\" back\\slash / \x7f",
        // The first and last code points of each sequence length, and both sides of the surrogates.
        "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
        "\xe2\x80\xa8\xe2\x80\xa9 \xf0\x9f\x98\x80 caf\xc3\xa9",
        "",
    };
    for (const auto& text : texts) {
        // The trace is dumped with non-ASCII escaped so the control and multibyte texts print
        // readably.
        SCOPED_TRACE(Json(text).dump(-1, ' ', true));
        ViewFixture f;
        // The text goes into the name, title, description (doubled), a schema key and an enum
        // value, so every place the view writes a string is exercised.
        tools::ToolDefinition tool = test::tool_named(text);
        tool.title = text;
        tool.description = text + text;
        tool.input_schema = Json { { text, { { "enum", { text } } } } };
        f.registry->register_connector(
            std::make_shared<test::ScriptedConnector>("c", std::vector<tools::ToolDefinition> { tool }));
        const std::string view = f.call("get_tool_registry");
        // The expected fragment is nlohmann's compact dump of the same definition, so the view's
        // own writer must agree with it byte for byte, escapes and key order included.
        const std::string written = "\"tools\":[" + tools::tool_definition_to_json(tool).dump() + "]";
        EXPECT_NE(view.find(written), std::string::npos) << view;
    }

    const std::string not_utf8[] = {
        "\xff", "a\x80",
        "\xc0\xaf", // an overlong form
        "\xe0\x9f\xbf", // an overlong form
        "\xed\xa0\x80", // a surrogate
        "\xf4\x90\x80\x80", // above U+10FFFF
        "ok \xe2\x82", // cut short
    };
    for (const auto& text : not_utf8) {
        // The replace handler keeps the trace itself from throwing on these bytes.
        SCOPED_TRACE(Json(text).dump(-1, ' ', true, Json::error_handler_t::replace));
        std::string nlohmann_error;
        // nlohmann's dump throws on each of these. Its message is kept as the text the view's
        // error must carry, and the assert below makes sure there is one.
        try {
            (void)Json(text).dump();
        } catch (const Json::exception& e) {
            nlohmann_error = e.what();
        }
        ASSERT_FALSE(nlohmann_error.empty());
        ViewFixture f;
        auto connector = std::make_shared<test::ScriptedConnector>(
            "c", std::vector<tools::ToolDefinition> { test::tool_named("fine"), test::tool_named(text) });
        f.registry->register_connector(connector);
        auto outcome = f.live.call_json("get_tool_registry", Json::object());
        EXPECT_FALSE(outcome.reply.ok);
        EXPECT_EQ(outcome.reply.payload, "the reply could not be written as JSON: " + nlohmann_error);
        // Once the text is mended, the next view is whole again.
        connector->set_tools({ test::tool_named("fine") });
        EXPECT_NE(f.call("get_tool_registry").find("\"name\":\"fine\""), std::string::npos);
    }
}

// A connector's text is kept between views, so every change that alters its manifest must show in the next view:
// each change below is made after a view has kept the texts of both connectors, and the view after it must show
// the change, with the other connector's text as it was.
TEST(RegistryView, EveryChangeOfAConnectorShowsInTheNextView)
{
    // Each row is a change applied between two views and a fragment that must be absent before it
    // and present after it.
    struct Case {
        const char* name;
        std::function<void(ViewFixture&, test::ScriptedConnector&)> change;
        const char* shown;
    };
    const Case cases[] = {
        { "a tool added",
            [](auto&, auto& c) {
                c.set_tools({ test::tool_named("list"), test::tool_named("added") });
            },
            R"("name":"added")" },
        { "a tool's definition changed",
            [](auto&, auto& c) {
                auto tool = test::tool_named("list");
                tool.description = "changed";
                c.set_tools({ tool });
            },
            R"("description":"changed")" },
        { "a status text", [](auto&, auto& c) { c.set_status("Add a folder"); },
            R"("readiness":{"state":"blocked","reason":"Add a folder"})" },
        { "a failed attempt",
            [](auto& f, auto&) { f.registry->set_activity("mcp-box", ConnectorActivity::failed("refused")); },
            R"("activity":{"state":"failed","error":"refused"})" },
        { "a first success",
            [](auto& f, auto&) {
                // Both the succeeded activity and the succeeded_once entry are set, as in the
                // status rows where a success shows status ready.
                f.registry->set_activity("mcp-box", ConnectorActivity::succeeded());
                f.registry->change_state([](tools::ConnectorState& state) { state.succeeded_once.insert("mcp-box"); });
            },
            R"("activity":{"state":"succeeded"},"status":{"state":"ready"})" },
        { "a tool's policy",
            [](auto& f, auto&) { f.registry->apply_tool_policy("mcp-box", "list", ToolPolicy::Disable); },
            R"("policy":"disable")" },
        { "switched off", [](auto& f, auto&) { f.registry->set_enabled_state("mcp-box", false); },
            R"("enabled":false)" },
        { "a tool always allowed",
            [](auto& f, auto&) {
                // An empty stored value is enough here for list to appear in always_allowed;
                // set_fingerprints(true) was never called on this connector.
                f.registry->change_state(
                    [](tools::ConnectorState& state) { state.always_allowed["mcp-box"]["list"] = ""; });
            },
            R"("always_allowed":["list"])" },
        { "the connector replaced under its id",
            [](auto& f, auto&) {
                // Registering another connector under the same id replaces the first, whose object
                // this lambda leaves unused.
                f.registry->register_connector(std::make_shared<test::ScriptedConnector>(
                    "mcp-box", std::vector<tools::ToolDefinition> { test::tool_named("replacement") }));
            },
            R"("name":"replacement")" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewFixture f;
        auto other = std::make_shared<test::ScriptedConnector>(
            "filesystem", std::vector<tools::ToolDefinition> { test::tool_named("fs_read") });
        auto changed = std::make_shared<test::ScriptedConnector>(
            "mcp-box", std::vector<tools::ToolDefinition> { test::tool_named("list") });
        // With a session, mcp-box starts with activity untried, which the activity rows then
        // change.
        changed->with_session();
        // filesystem is registered first, so its manifest comes first in the array and the prefix
        // taken below holds it alone.
        f.registry->register_connector(other);
        f.registry->register_connector(changed);
        const std::string before = f.call("get_tool_registry");
        EXPECT_EQ(f.call("get_tool_registry"), before) << "nothing changed";
        ASSERT_EQ(before.find(c.shown), std::string::npos) << before;
        c.change(f, *changed);
        const std::string after = f.call("get_tool_registry");
        EXPECT_NE(after.find(c.shown), std::string::npos) << after;
        // The prefix is the opening bracket and the filesystem manifest; the view after the change
        // must begin with that same text, so only the changed connector's text was rewritten.
        const std::string other_text = before.substr(0, before.find(",{\"id\":\"mcp-box\""));
        EXPECT_TRUE(after.starts_with(other_text)) << after;
    }
}

TEST(RegistryView, TheReaderOfStoredResultsOnlyWithAnAccount)
{
    ViewFixture f;
    // Before the store session starts there are no built-in tools. With no connector registered,
    // the registry view is an empty array.
    EXPECT_EQ(f.call("get_builtin_tools"), "[]");
    EXPECT_EQ(f.call("get_tool_registry"), "[]");
    // Starting the result store's session makes the reader of stored results available.
    f.registry->result_store()->start_store_session(true);
    // The reader is read only and auto-approved. Its schema bounds limit to 1 through 16000 with
    // default 16000, gives offset a default of 0, and requires only result_id; the schema's keys
    // come out in alphabetical order.
    EXPECT_EQ(f.call("get_builtin_tools"),
        R"([{"name":"tool_results__read","description":"Read a bounded page of a previously completed tool's output )"
        R"(using its result_id. This never reruns the original tool, including writes. The limit counts UTF-8 )"
        R"(content bytes, excluding the page header. Offsets are UTF-8 bytes; follow next_offset until null. )"
        R"(References expire on logout, restart or cache eviction. If unavailable, narrow a read-only source query; )"
        R"(never repeat a write to recover output.","input_schema":{"properties":{"limit":{"default":16000,)"
        R"("maximum":16000,"minimum":1,"type":"integer"},"offset":{"default":0,"minimum":0,"type":"integer"},)"
        R"("result_id":{"type":"string"}},"required":["result_id"],"type":"object"},"read_only":true,)"
        R"("policy":"auto_approve"}])");
}

} // namespace
} // namespace zelvo::app
