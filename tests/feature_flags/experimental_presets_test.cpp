// The embedded list of experimental tool-server presets.

#include "feature_flags/experimental_presets.h"
#include "support/child_test.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::feature_flags {
namespace {

// The list must match in content and in order, and ids match exactly: a change of case, a trailing
// blank or a prefix makes a different id.
TEST(ExperimentalPresets, TheEmbeddedListInItsOrder)
{
    EXPECT_EQ(experimental_connector_presets(),
        (std::vector<std::string> { "slack", "google-drive", "bigquery", "polixis" }));
    // Parsed once: every call sees the same list.
    EXPECT_EQ(&experimental_connector_presets(), &experimental_connector_presets());
    EXPECT_TRUE(is_experimental_server("slack"));
    EXPECT_FALSE(is_experimental_server("Slack"));
    EXPECT_FALSE(is_experimental_server("slack "));
    EXPECT_FALSE(is_experimental_server("mcp-slack"));
    EXPECT_FALSE(is_experimental_server(""));
}

TEST(ExperimentalPresets, OnlyAnArrayOfStringsIsAPresetList)
{
    // Only a JSON array whose members are all strings, with nothing after it, yields a list; an
    // empty array counts, while an object, a mixed array, a bare string, trailing text or empty
    // text yield none.
    const std::pair<const char*, bool> cases[] = {
        { R"(["a", "b"])", true },
        { "[]", true },
        { R"({"ids": ["a"]})", false },
        { R"(["a", 1])", false },
        { R"("a")", false },
        { R"(["a"] x)", false },
        { "", false },
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(connector_presets_from_text(text).has_value(), ok) << text;
}

TEST(ExperimentalPresets, AListThatIsNoArrayStopsTheProcess)
{
    // The fatal path runs in a child process started at the InChild test below, with
    // ZELVO_E2E_TESTING given no value, so its exit cannot end this test run.
    auto child = test::run_in_child("PresetsNotAnArray", { { "ZELVO_E2E_TESTING", std::nullopt } });
    EXPECT_EQ(child.exit_code, 101) << child.output;
    EXPECT_NE(child.output.find("experimental connector presets must be a JSON array of server IDs"), std::string::npos)
        << child.output;
}

TEST(InChild, PresetsNotAnArray)
{
    ZELVO_CHILD_ONLY();
    (void)connector_presets_or_fatal(R"({"slack": true})");
    // Reached only if the call returned instead of ending the process, which fails the child's
    // test.
    ADD_FAILURE() << "the process went on";
}

} // namespace
} // namespace zelvo::feature_flags
