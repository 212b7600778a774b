/*
 * Checks the exception guards from the boundary header by running bodies that return, throw a
 * std::exception, or throw some other type. Each test compares what the report handler, the log
 * capture or the reply callback received against the shared case table. body_that picks the throw
 * from a Throws value. kStrayCases pairs each choice with the text the handler should receive, or
 * with none when the handler must not be called. The task tests wrap the same bodies in coroutines
 * that suspend once before throwing, and block_on drives them to their end.
 */
#include "core/boundary.h"

#include "core/async_test_support.h"
#include "support/log_capture.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

// Thrown type outside the std::exception hierarchy, so no message can be read from it; the cases
// expect the fixed text "unknown exception" instead.
struct NotAStdException {
    int code;
};

enum class Throws { Nothing, StdException, OtherType };

void body_that(Throws throws)
{
    switch (throws) {
    case Throws::Nothing:
        return;
    case Throws::StdException:
        throw std::runtime_error("the disk is on fire");
    case Throws::OtherType:
        throw NotAStdException { 7 };
    }
}

struct StrayCase {
    const char* name;
    Throws throws;
    std::optional<std::string> reported; // what the stray handler is given; none: it is not called
};

// Shared by the plain, logged and task tests, so all three guards are held to the same reported
// text for each kind of throw.
const StrayCase kStrayCases[] = {
    { .name = "a body that returns", .throws = Throws::Nothing, .reported = std::nullopt },
    { .name = "a std::exception", .throws = Throws::StdException, .reported = "the disk is on fire" },
    { .name = "a throw of another type", .throws = Throws::OtherType, .reported = "unknown exception" },
};

TEST(GuardBoundary, AStrayExceptionReachesTheHandlerAndGoesNoFurther)
{
    for (const auto& c : kStrayCases) {
        std::vector<std::string> reports;
        bool after_body = false;
        guard_boundary(
            [&] {
                body_that(c.throws);
                // Reached only when the body returned; the throwing cases expect it to stay false,
                // which shows control left the body at the throw.
                after_body = true;
            },
            [&](std::string_view what) { reports.emplace_back(what); });
        if (c.reported) {
            // Exactly one report is expected: a handler called twice for one throw would fail the
            // vector comparison.
            EXPECT_EQ(reports, std::vector<std::string> { *c.reported }) << c.name;
            EXPECT_FALSE(after_body) << c.name;
        } else {
            EXPECT_TRUE(reports.empty()) << c.name;
            EXPECT_TRUE(after_body) << c.name;
        }
    }
}

TEST(GuardBoundary, AHandlerThatThrowsIsDropped)
{
    // The guard is noexcept: a report that escaped it would end the test program.
    bool handler_ran = false;
    guard_boundary([] { throw std::runtime_error("first"); },
        [&](std::string_view) {
            handler_ran = true;
            throw std::logic_error("second");
        });
    // Reaching this line at all shows the handler's own exception did not leave guard_boundary.
    EXPECT_TRUE(handler_ran);
}

TEST(GuardBoundary, LogsAStrayExceptionAsAnErrorRecord)
{
    for (const auto& c : kStrayCases) {
        zelvo::test::LogCapture capture;
        guard_logged("zelvo_lib::test", "the window's focus", [&] { body_that(c.throws); });
        std::vector<zelvo::test::CapturedRecord> expected;
        // The expected message is the place name, a colon and the reported text. For a body that
        // returns, the expected list stays empty, so any stray record fails the comparison.
        if (c.reported)
            expected.push_back(
                { log::Level::Error, "zelvo_lib::test", "unexpected failure in the window's focus: " + *c.reported });
        EXPECT_EQ(capture.records(), expected) << c.name;
    }
}

// Throws after the coroutine has been suspended once, so the exception is raised inside the coroutine frame on
// a later resumption, not while the task is made.
Task<void> task_that(Throws throws)
{
    co_await test::yield_now();
    body_that(throws);
}

TEST(GuardBoundaryTask, AStrayExceptionInsideTheTaskBecomesTheReply)
{
    for (const auto& c : kStrayCases) {
        std::vector<std::string> replies;
        bool finished = false;
        // The reply callback stands in for the message a caller would get back; block_on runs the
        // guarded task to its end on this thread.
        block_on(guard_boundary_task(
            [&]() -> Task<void> {
                co_await task_that(c.throws);
                finished = true;
            },
            [&](std::string_view what) { replies.push_back("failed: " + std::string(what)); }));
        if (c.reported) {
            EXPECT_EQ(replies, std::vector<std::string> { "failed: " + *c.reported }) << c.name;
            EXPECT_FALSE(finished) << c.name;
        } else {
            EXPECT_TRUE(replies.empty()) << c.name;
            EXPECT_TRUE(finished) << c.name;
        }
    }
}

Task<void> task_that_throws_marker()
{
    co_await test::yield_now();
    throw std::runtime_error("marker");
}

TEST(GuardBoundaryTask, AFailureToMakeTheBodyIsCaughtToo)
{
    // Collects reports that reach the run time's edge; it is made before the probe task below is
    // spawned.
    test::CapturedReports escaped;
    std::vector<std::string> replies;
    // The lambda throws before it returns a Task, so the failure comes from making the body rather
    // than running it.
    block_on(guard_boundary_task([]() -> Task<void> { throw NotAStdException { 1 }; },
        [&](std::string_view what) { replies.emplace_back(what); }));
    EXPECT_EQ(replies, std::vector<std::string> { "unknown exception" });
    // Nothing reached the run time's edge: the guard kept it.
    spawn(task_that_throws_marker());
    // The probe is spawned last, so a list holding only "marker" shows that no earlier report
    // arrived.
    EXPECT_EQ(escaped.wait_for(1), std::vector<std::string> { "marker" });
}

} // namespace
} // namespace zelvo::core
