// The readers of the records the commands take.

#include "feature_flags/feature_flags.h"
#include "settings/app_settings.h"
#include "tools/registry/tool_policy.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace zelvo {
namespace {

// Tests the readers and writers of three records: the application settings, the feature flags and
// a tool policy. Each test holds a table of JSON texts, each paired with a std::variant that is
// either the value the reader must produce or the exact error text it must return; std::get_if
// picks which branch checks it. Every text first goes through parse, so a table text that is not
// strict JSON fails the test instead of reaching the reader. Beyond reading, the tests check the
// exact text the settings writer produces and that each written or named value reads back
// unchanged.
core::Json parse(const char* text)
{
    // A text that does not parse is reported here, and an empty Json is returned so the record
    // reader still runs and the case fails on its own check.
    auto json = core::parse_strict_json(text);
    EXPECT_TRUE(json) << text;
    return json ? *json : core::Json();
}

TEST(AppSettingsRecord, DefaultsRequiredMembersAndRefusals)
{
    using settings::AppSettings;
    // Only search_shortcut is set, so the other members keep their defaults; the first two cases
    // give just the two required members and must equal it.
    AppSettings defaults;
    defaults.search_shortcut = "Ctrl+L";
    AppSettings full;
    full.search_shortcut = "Alt+Space";
    full.search_shortcut_enabled = false;
    full.launch_at_startup = true;
    // The reader keeps a relative root as written; the third case must give both roots in this
    // order.
    full.filesystem_allowed_roots = { "/home/u/docs", "relative/is/kept" };
    full.filesystem_write_enabled = true;
    full.bash_enabled = true;
    full.settings_hotkey_enabled = false;

    struct Case {
        const char* json;
        std::variant<AppSettings, std::string> expect;
    };
    // Members missing from the text take defaults, unknown members are ignored, and each refusal
    // names the member; for an array it names the zero-based element, so the number 2 in ["/a", 2]
    // is element 1.
    const Case cases[] = {
        { R"({"search_shortcut": "Ctrl+L", "launch_at_startup": false})", defaults },
        { R"({"search_shortcut": "Ctrl+L", "launch_at_startup": false, "unknown": [1, {"x": null}]})", defaults },
        { R"({"bash_enabled": true, "settings_hotkey_enabled": false, "filesystem_write_enabled": true,
              "filesystem_allowed_roots": ["/home/u/docs", "relative/is/kept"], "launch_at_startup": true,
              "search_shortcut_enabled": false, "search_shortcut": "Alt+Space"})",
            full },
        { R"({"launch_at_startup": false})", std::string("missing member `search_shortcut`") },
        { R"({"search_shortcut": "Ctrl+L"})", std::string("missing member `launch_at_startup`") },
        { R"({"search_shortcut": null, "launch_at_startup": false})",
            std::string("member `search_shortcut`: expected a string, got null") },
        { R"({"search_shortcut": "Ctrl+L", "launch_at_startup": "false"})",
            std::string("member `launch_at_startup`: expected a boolean, got string") },
        { R"({"search_shortcut": "Ctrl+L", "launch_at_startup": false, "search_shortcut_enabled": null})",
            std::string("member `search_shortcut_enabled`: expected a boolean, got null") },
        { R"({"search_shortcut": "Ctrl+L", "launch_at_startup": false, "filesystem_allowed_roots": ["/a", 2]})",
            std::string("member `filesystem_allowed_roots`: element 1: expected a string, got number") },
        { R"({"search_shortcut": "Ctrl+L", "launch_at_startup": false, "bash_enabled": 1})",
            std::string("member `bash_enabled`: expected a boolean, got number") },
        { R"(["Ctrl+L", false])", std::string("expected an object, got array") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = settings::app_settings_from_json(parse(c.json));
        if (auto* expected = std::get_if<AppSettings>(&c.expect)) {
            // The error is streamed only when the assertion fails, so read.error() is never
            // reached on a successful read.
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, *expected);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), std::get<std::string>(c.expect));
        }
    }
}

TEST(AppSettingsRecord, WrittenWithAllMembersInTheirOrder)
{
    settings::AppSettings value;
    value.search_shortcut = "Ctrl+L";
    value.filesystem_allowed_roots = { "/srv" };
    // The writer emits every member in a fixed order, even those left at their defaults, which
    // shows them: search_shortcut_enabled true, launch_at_startup false, filesystem_write_enabled
    // false, bash_enabled false, settings_hotkey_enabled true.
    EXPECT_EQ(settings::app_settings_to_json(value).dump(),
        R"({"search_shortcut":"Ctrl+L","search_shortcut_enabled":true,"launch_at_startup":false,)"
        R"("filesystem_allowed_roots":["/srv"],"filesystem_write_enabled":false,"bash_enabled":false,)"
        R"("settings_hotkey_enabled":true})");
    // Reading the written object must give back the same value.
    auto again = settings::app_settings_from_json(settings::app_settings_to_json(value));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, value);
}

TEST(FeatureFlagsRecord, ReadsTheOneFlag)
{
    struct Case {
        const char* json;
        std::variant<bool, std::string> expect;
    };
    // Only the camelCase key is read: "experimental_connectors" is ignored like any unknown
    // member, so that case reads as false.
    const Case cases[] = {
        { "{}", false },
        { R"({"experimentalConnectors": true})", true },
        { R"({"experimentalConnectors": false, "other": true})", false },
        { R"({"experimental_connectors": true})", false },
        { R"({"experimentalConnectors": null})",
            std::string("member `experimentalConnectors`: expected a boolean, got null") },
        { "true", std::string("expected an object, got boolean") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = feature_flags::feature_flags_from_json(parse(c.json));
        if (auto* expected = std::get_if<bool>(&c.expect)) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(read->experimental_connectors, *expected);
            // The writer always emits the one member, including when it is false.
            EXPECT_EQ(
                feature_flags::feature_flags_to_json(*read), core::Json({ { "experimentalConnectors", *expected } }));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), std::get<std::string>(c.expect));
        }
    }
}

TEST(ToolPolicyRecord, NamesAndSingleMemberObjects)
{
    using tools::registry::ToolPolicy;
    // Every refusal text quotes the three names in this order and form.
    const std::string variants = "one of `auto_approve`, `ask`, `disable`";
    struct Case {
        const char* json;
        std::variant<ToolPolicy, std::string> expect;
    };
    // A policy reads from its name as a string, or from an object whose only member is that name
    // with a null value. Names are case-sensitive, an empty name is an unknown variant, and an
    // object of 0 or 2 members reports its member count.
    const Case cases[] = {
        { R"("auto_approve")", ToolPolicy::AutoApprove },
        { R"("ask")", ToolPolicy::Ask },
        { R"("disable")", ToolPolicy::Disable },
        { R"({"ask": null})", ToolPolicy::Ask },
        { R"({"auto_approve": null})", ToolPolicy::AutoApprove },
        { R"("Ask")", "unknown variant `Ask`, expected " + variants },
        { R"("")", "unknown variant ``, expected " + variants },
        { R"({"always": null})", "unknown variant `always`, expected " + variants },
        { R"({"ask": true})", std::string("variant `ask`: expected null, got boolean") },
        { R"({})",
            "expected " + variants
                + " (a string, or an object with one of them as its only member), got an object with 0 members" },
        { R"({"ask": null, "disable": null})",
            "expected " + variants
                + " (a string, or an object with one of them as its only member), got an object with 2 members" },
        { "3", "expected " + variants + " (a string, or an object with one of them as its only member), got number" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = tools::registry::tool_policy_from_json(parse(c.json));
        if (auto* expected = std::get_if<ToolPolicy>(&c.expect)) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, *expected);
            // Turning the read policy back into its name and reading that name must give the same
            // policy.
            EXPECT_EQ(
                tools::registry::tool_policy_from_json(core::Json(tools::registry::tool_policy_name(*read))), *read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), std::get<std::string>(c.expect));
        }
    }
}

} // namespace
} // namespace zelvo
