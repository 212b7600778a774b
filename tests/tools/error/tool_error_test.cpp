// Tool errors: codes and messages from their tables, and the cleaning and bounding of error details.

#include "core/text.h"
#include "tools/error/tool_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools {
namespace {

// Each case builds an error through its named constructor and checks three things: the code
// string, the full message, and the offset at which the caller's detail starts in that message. A
// prefix of 0 marks the errors whose message is fixed and carries no detail. For example,
// unknown_connector("x") has the 19-byte prefix "unknown connector: ", so the detail starts at
// offset 19.
TEST(ToolError, CodesMessagesAndPrefixes)
{
    struct Case {
        ToolError error;
        std::string_view code;
        std::string message;
        std::size_t prefix;
    };
    const Case cases[] = {
        { .error = ToolError::unknown_connector("x"),
            .code = "unknown connector",
            .message = "unknown connector: x",
            .prefix = 19 },
        { .error = ToolError::unknown_tool("t"), .code = "unknown tool", .message = "unknown tool: t", .prefix = 14 },
        { .error = ToolError::access_denied("no"),
            .code = "access denied",
            .message = "access denied: no",
            .prefix = 15 },
        { .error = ToolError::invalid_input("bad"),
            .code = "invalid input",
            .message = "invalid input: bad",
            .prefix = 15 },
        { .error = ToolError::not_authenticated(),
            .code = "not authenticated",
            .message = "connector not authenticated",
            .prefix = 0 },
        { .error = ToolError::connector_disabled(),
            .code = "connector disabled",
            .message = "connector disabled",
            .prefix = 0 },
        { .error = ToolError::not_ready("Enable shell access"),
            .code = "not ready",
            .message = "connector is not ready: Enable shell access",
            .prefix = 24 },
        { .error = ToolError::retired(),
            .code = "retired",
            .message = "connector is no longer registered",
            .prefix = 0 },
        { .error = ToolError::tool_disabled(), .code = "tool disabled", .message = "tool disabled", .prefix = 0 },
        { .error = ToolError::not_approved(),
            .code = "not approved",
            .message = "tool call not approved",
            .prefix = 0 },
        // No colon: the detail follows the blank directly.
        { .error = ToolError::unreachable("the server"),
            .code = "unreachable",
            .message = "could not reach the server",
            .prefix = 16 },
        { .error = ToolError::execution_failed("boom"),
            .code = "execution failed",
            .message = "execution failed: boom",
            .prefix = 18 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        // The code is streamed with the failure so the log names the case that broke. The cases
        // have no other label.
        EXPECT_EQ(c.error.message_prefix_length(), c.prefix) << c.code;
        // The text() comparison only makes sense where a detail exists. With prefix 0, substr(0)
        // would be the whole fixed message, so those cases skip it.
        if (c.prefix != 0) {
            // The detail must be exactly the message's tail after the prefix. For unreachable("the
            // server"), the 16 bytes "could not reach " are skipped, leaving "the server". That is
            // why the prefix need not end in a colon.
            EXPECT_EQ(c.message.substr(c.prefix), c.error.text()) << c.code;
        }
    }
}

// A ConnectorActionError either has a kind of its own or wraps a ConnectorAuthError or a
// ToolError. The cases check that a wrapped error's code and message come through unchanged, and
// that the action's own kinds build their message around the connector id.
TEST(ConnectorActionError, WrappedErrorsLendTheirCodeAndMessage)
{
    struct Case {
        ConnectorActionError error;
        std::string_view code;
        std::string message;
    };
    const Case cases[] = {
        { .error = ConnectorActionError::unknown_connector("mcp-a"),
            .code = "unknown connector",
            .message = "unknown connector: mcp-a" },
        { .error = ConnectorActionError::nothing_to_connect("echo"),
            .code = "nothing to connect",
            .message = "echo has no credentials to obtain and no session to open" },
        { .error = ConnectorActionError::nothing_to_forget("bash"),
            .code = "nothing to forget",
            .message = "bash has no credentials to forget" },
        { .error = ConnectorActionError::auth(ConnectorAuthError::requires_setup()),
            .code = "requires setup",
            .message = "credentials not configured" },
        { .error = ConnectorActionError::auth(ConnectorAuthError::token_refresh_failed("401")),
            .code = "token refresh failed",
            .message = "token expired and refresh failed: 401" },
        { .error = ConnectorActionError::auth(ConnectorAuthError::cancelled()),
            .code = "cancelled",
            .message = "authentication cancelled" },
        { .error = ConnectorActionError::auth(ConnectorAuthError::authentication_failed("no")),
            .code = "authentication failed",
            .message = "authentication failed: no" },
        { .error = ConnectorActionError::tool(ToolError::connector_disabled()),
            .code = "connector disabled",
            .message = "connector disabled" },
        // "failed" is its text alone.
        { .error = ConnectorActionError::failed(
              "A connection or configuration change is already in progress for this connector"),
            .code = "failed",
            .message = "A connection or configuration change is already in progress for this connector" },
    };
    // Only code and message are compared here. These errors are not checked against any prefix or
    // detail split.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

// Taken together, the cases pin the rule. Tag characters and variation selectors are removed
// anywhere. A U+FE0F is removed only where nothing or a removed selector precedes it. Other
// invisible characters and bytes that are not UTF-8 pass through untouched.
TEST(StripTagsAndSelectors, DropsOnlyTagsAndSelectors)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        { .in = "plain", .out = "plain" },
        { .in = "A\xEF\xB8\x8F", .out = "A\xEF\xB8\x8F" }, // U+FE0F after an ordinary character stays
        { .in = "\xEF\xB8\x8F"
                "A",
            .out = "A" }, // U+FE0F opening the text goes
        { .in = "\xEF\xB8\x8E\xEF\xB8\x8F", .out = "" }, // U+FE0E first, then U+FE0F after a selector
        { .in = "x\xEF\xB8\x80\xEF\xB8\x8F", .out = "x" }, // U+FE00 goes, and so the U+FE0F after it
        { .in = "a\xE2\x80\x8B"
                "b",
            .out = "a\xE2\x80\x8B"
                   "b" }, // U+200B stays
        { .in = "a\xC2\xAD"
                "b",
            .out = "a\xC2\xAD"
                   "b" }, // U+00AD stays
        { .in = "a\xF3\xA0\x81\x81"
                "b",
            .out = "ab" }, // tag U+E0041
        { .in = "a\xF3\xA0\x84\x80"
                "b",
            .out = "ab" }, // variation selector U+E0100
        { .in = "a\xFF"
                "b",
            .out = "a\xFF"
                   "b" }, // a byte that is no UTF-8 is kept
    };
    // The input is streamed on failure. It may hold invisible characters, so the escaped source
    // line is the better guide when reading the log.
    for (const auto& c : cases)
        EXPECT_EQ(strip_tags_and_selectors(c.in), c.out) << c.in;
}

TEST(BoundErrorText, KeepsHeadAndTailWithinTheBudget)
{
    // The budget covers the whole message. The detail may therefore use only kErrorTextBudget
    // minus the prefix length p, and p is passed separately.
    constexpr std::size_t p = 18; // "execution failed: "
    // Exactly the budget after cleaning: whole.
    std::string exact(kErrorTextBudget - p, 'a');
    // A detail that fits exactly within kErrorTextBudget - p is returned as is, with no marker.
    EXPECT_EQ(bound_error_text(exact, p), exact);

    // One byte more: head, marker, tail; head and tail of the ASCII text at their computed lengths.
    std::string over;
    // The letters cycle a to z so that head and tail slices have distinct content. With a single
    // repeated letter, any slice of the right length would compare equal and the position checks
    // would prove nothing.
    for (std::size_t i = 0; over.size() < kErrorTextBudget - p + 1; ++i)
        over.push_back(static_cast<char>('a' + i % 26));
    auto bounded = bound_error_text(over, p);
    // Whatever the split, the result (head, marker and tail together) stays within the space the
    // prefix leaves.
    EXPECT_LE(bounded.size(), kErrorTextBudget - p);
    // These lengths are what the implementation computes for this input and prefix. A change to
    // how the budget is divided between head and tail must update them.
    const std::size_t head = 23'915, tail = 7'971;
    // ASSERT stops the test on a wrong size, so the substr checks below never run on a string of
    // unexpected length.
    ASSERT_EQ(bounded.size(), head + kTruncationMarker.size() + tail);
    EXPECT_EQ(bounded.substr(0, head), over.substr(0, head));
    EXPECT_EQ(bounded.substr(head, kTruncationMarker.size()), kTruncationMarker);
    // The tail is the last `tail` bytes of the original input, not bytes taken from just after the
    // head.
    EXPECT_EQ(bounded.substr(head + kTruncationMarker.size()), over.substr(over.size() - tail));
}

TEST(BoundErrorText, CutsOnlyAtCharacterBoundaries)
{
    // 40,000 bytes of U+20AC (three bytes each): no character is broken on either side of the marker.
    std::string euros;
    // The loop stops at the first size of 40,000 or more, which is 40,002 bytes, or 13,334
    // three-byte characters.
    while (euros.size() < 40'000)
        euros.append("\xE2\x82\xAC");
    // The prefix lengths 14, 18 and 24 are those of "unknown tool: ", "execution failed: " and
    // "connector is not ready: ". Each gives a different budget, so the cut points fall at
    // different offsets.
    for (std::size_t p : { std::size_t { 14 }, std::size_t { 18 }, std::size_t { 24 } }) {
        auto bounded = bound_error_text(euros, p);
        EXPECT_LE(bounded.size(), kErrorTextBudget - p);
        EXPECT_TRUE(core::is_valid_utf8(bounded)) << p;
        auto marker = bounded.find(kTruncationMarker);
        ASSERT_NE(marker, std::string::npos);
        // A marker offset that is a multiple of 3 means the head ends after a whole euro sign. The
        // check below does the same for the tail's length.
        EXPECT_EQ(marker % 3, 0u);
        EXPECT_EQ((bounded.size() - marker - kTruncationMarker.size()) % 3, 0u);
    }

    // Oversized only by tag characters: cleaned to nothing, no marker.
    std::string tags;
    // Each tag character is 4 bytes, so 10,000 of them fill 40,000 bytes. Cleaning removes them
    // all before the length is measured, so nothing is over budget and no marker appears.
    while (tags.size() < 40'000)
        tags.append("\xF3\xA0\x81\x81");
    EXPECT_EQ(bound_error_text(tags, 18), "");
}

TEST(ToolError, BoundedCleansAndBoundsTheDetailOnly)
{
    // bounded() applies the same cleaning and bounding to the detail only, with the prefix length
    // of its kind. The kind is kept, and the full message, prefix included, stays within the
    // budget.
    auto error = ToolError::execution_failed(std::string(100'000, 'x')).bounded();
    EXPECT_EQ(error.kind(), ToolErrorKind::ExecutionFailed);
    EXPECT_LE(error.message().size(), kErrorTextBudget);
    // An error with no detail has nothing to clean or cut and comes back equal to itself.
    EXPECT_EQ(ToolError::not_approved().bounded(), ToolError::not_approved());
    // The tag character sits inside the detail. It is removed, leaving "ab" as the error's text.
    EXPECT_EQ(ToolError::unknown_tool("a\xF3\xA0\x81\x81"
                                      "b")
                  .bounded()
                  .text(),
        "ab");
}

} // namespace
} // namespace zelvo::tools
