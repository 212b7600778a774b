// The test connector "echo": what the registry and the settings page read from it, and its two tools' answers.

#include "tools/connectors/echo/echo_connector.h"

#include "core/json.h"
#include "support/tools/scripted_connector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zelvo::tools::connectors::echo {
namespace {

using core::Json;

// The descriptor and the tool list are compared as exact JSON dumps. Key order, the null icon and
// each description string are therefore all fixed, and any change to the connector's wording or
// field order fails here.
TEST(EchoConnector, DescribesItselfAndItsTwoTools)
{
    auto echo = std::make_shared<EchoConnector>();
    EXPECT_EQ(echo->id(), "echo");
    EXPECT_EQ(connector_descriptor_to_json(echo->descriptor()).dump(),
        R"json({"id":"echo","display_name":"Echo (E2E)","version":"1.0.0","icon":null,"auth":{"type":"none"}})json");
    // Both tools share this schema. "message" is declared but is not listed as required, which the
    // next test relies on when it echoes "{}" and input that is not an object.
    const std::string schema = R"({"properties":{"message":{"type":"string"}},"type":"object"})";
    EXPECT_EQ(tool_list_to_json(echo->tools()).dump(),
        R"([{"name":"auto","description":"Echo the input back without asking for approval.","input_schema":)" + schema
            + R"(,"read_only":true,"policy":"auto_approve"},)"
            + R"({"name":"ask","description":"Echo the input back after the user approves.","input_schema":)" + schema
            + R"(,"read_only":true,"policy":"ask"}])");
    EXPECT_EQ(echo->status(), std::nullopt);
    EXPECT_TRUE(echo->is_vetted());
    // "other" is not one of the connector's tools, yet it gets the same empty exposure, the same
    // read-only answer and the same null destination as the two real tools. These queries do not
    // depend on the name at all.
    for (const char* tool : { "auto", "ask", "other" }) {
        EXPECT_EQ(echo->tool_exposure(tool), ToolExposure {}) << tool;
        // The answer is false even though both tools are listed with read_only true. The per-call
        // answer and the listing are pinned separately.
        EXPECT_FALSE(echo->is_read_only_call(tool, Json::object())) << tool;
        EXPECT_EQ(echo->call_destination(tool, Json::object()), std::nullopt) << tool;
    }
    EXPECT_EQ(echo->setup(), nullptr);
    EXPECT_EQ(echo->session(), nullptr);
}

TEST(EchoConnector, ReturnsTheInputAsReceivedOrRefusesAnUnknownTool)
{
    // result and error exclude each other. A non-null result means the call must succeed with
    // exactly that dump. Otherwise the call must fail with unknown_tool, and error is that
    // failure's message.
    struct Case {
        const char* tool;
        const char* input;
        const char* result; // else the error
        const char* error;
    };
    // Tool names match exactly: "Auto" differs from "auto" only in case and is still refused. The
    // empty name gives a message with nothing after "unknown tool: ". Input that is not an object
    // is wrapped as it is under "echo".
    const Case cases[] = {
        { .tool = "auto", .input = R"({"message":"hi"})", .result = R"({"echo":{"message":"hi"}})", .error = nullptr },
        { .tool = "auto", .input = "{}", .result = R"({"echo":{}})", .error = nullptr },
        // Whatever the shape: "message" is neither required nor checked, and member order is kept.
        { .tool = "ask",
            .input = R"({"z":1,"a":[true,null]})",
            .result = R"({"echo":{"z":1,"a":[true,null]}})",
            .error = nullptr },
        { .tool = "ask", .input = R"("just text")", .result = R"({"echo":"just text"})", .error = nullptr },
        { .tool = "other", .input = "{}", .result = nullptr, .error = "unknown tool: other" },
        { .tool = "Auto", .input = "{}", .result = nullptr, .error = "unknown tool: Auto" },
        { .tool = "", .input = "{}", .result = nullptr, .error = "unknown tool: " },
    };
    auto echo = std::make_shared<EchoConnector>();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input);
        // Json::parse gets each table input, so every input must be valid JSON text, including the
        // quoted string case.
        auto outcome = test::await_call(echo->call_tool(c.tool, Json::parse(c.input)));
        if (c.result) {
            // ASSERT rather than EXPECT, because dereferencing outcome on the next line needs it
            // to hold a value.
            ASSERT_TRUE(outcome) << outcome.error().message();
            EXPECT_EQ(outcome->dump(), c.result);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), ToolError::unknown_tool(c.tool));
            EXPECT_EQ(outcome.error().message(), c.error);
        }
    }
}

// Both tools are read-only, so a scheduled run attached to "echo" read-only may call them; a name the connector
// does not offer is refused before any call.
TEST(EchoConnector, ReadOnlyCallsRunBothTools)
{
    auto echo = std::make_shared<EchoConnector>();
    for (const char* tool : { "auto", "ask" }) {
        auto outcome = test::await_call(echo->call_tool_read_only(tool, Json { { "message", "hi" } }));
        ASSERT_TRUE(outcome) << tool << ": " << outcome.error().message();
        EXPECT_EQ(outcome->dump(), R"({"echo":{"message":"hi"}})");
    }
    // The same unknown name that call_tool refuses as unknown_tool is refused here as
    // access_denied with kReadOnlyRefusal. The two entry points report different errors for it.
    auto refused = test::await_call(echo->call_tool_read_only("other", Json::object()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ToolError::access_denied(std::string(kReadOnlyRefusal)));
}

} // namespace
} // namespace zelvo::tools::connectors::echo
