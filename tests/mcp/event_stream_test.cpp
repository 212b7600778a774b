/*
 * Checks the incremental server-sent-events parser by feeding whole streams and byte-sized chunks
 * and comparing the events it emits field by field. Each case runs twice: once as a single feed
 * and once a byte at a time. Both runs must give the same events, so a CR split from its LF, or a
 * split inside the leading mark, must not change the result. Two smaller tests cover the id and
 * retry kept across events, and the byte cap given to the constructor, which makes feed return
 * false.
 */
#include "mcp/event_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::mcp {
namespace {

// Holds only the three fields the cases compare, so expected events can be written as brace lists
// and checked with one EXPECT_EQ on whole vectors.
struct Expected {
    std::string type;
    std::string data;
    std::string id;
};

std::vector<Expected> as_expected(const std::vector<StreamEvent>& events)
{
    std::vector<Expected> out;
    for (const auto& e : events)
        out.push_back({ e.type, e.data, e.id });
    return out;
}

// Declared in the same namespace as Expected so the vector comparison in EXPECT_EQ finds it by
// argument-dependent lookup.
bool operator==(const Expected& a, const Expected& b)
{
    return a.type == b.type && a.data == b.data && a.id == b.id;
}

// gtest calls this to print a mismatching element, so a failure shows type, quoted data and id
// rather than raw bytes.
void PrintTo(const Expected& e, std::ostream* os)
{
    *os << "{" << e.type << ", \"" << e.data << "\", " << e.id << "}";
}

TEST(EventStreamParser, ReadsEventsWhateverTheLineEndsAndChunking)
{
    struct Case {
        const char* name;
        std::string stream;
        std::vector<Expected> events;
    };
    // The NUL case gives its length (44) explicitly because the literal holds an embedded NUL; the
    // const char* constructor would stop there and drop the second event. Its expected id stays
    // "a" because the id line holding the NUL is ignored.
    const Case cases[] = {
        { .name = "LF", .stream = "data: {\"a\":1}\n\n", .events = { { "message", "{\"a\":1}", "" } } },
        { .name = "CRLF", .stream = "id: 7\r\ndata: x\r\n\r\n", .events = { { "message", "x", "7" } } },
        { .name = "CR", .stream = "data: x\rdata: y\r\r", .events = { { "message", "x\ny", "" } } },
        { .name = "byte-order mark, comment, unknown field, no space after the colon",
            .stream = "\xEF\xBB\xBF: hello\nfoo: bar\ndata:x\n\n",
            .events = { { "message", "x", "" } } },
        { .name = "priming event without data sets the id only",
            .stream = "id: p1\nretry: 200\n\nevent: message\ndata: m\n\n",
            .events = { { "message", "m", "p1" } } },
        { .name = "empty data line is an event with empty data",
            .stream = "data:\n\n",
            .events = { { "message", "", "" } } },
        { .name = "named event, id with NUL ignored",
            .stream = std::string("event: ping\nid: a\ndata: 1\n\nid: b\0c\ndata: 2\n\n", 44),
            .events = { { "ping", "1", "a" }, { "message", "2", "a" } } },
        { .name = "an event never ended is dropped",
            .stream = "data: 1\n\ndata: 2\n",
            .events = { { "message", "1", "" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and one byte at a time (line ends split from their partners, the mark split in three).
        for (std::size_t step : { c.stream.size(), std::size_t { 1 } }) {
            // A fresh parser per run, with a 1024-byte cap far above every case, so only framing
            // is under test.
            EventStreamParser parser(1024);
            std::vector<StreamEvent> events;
            // With step equal to the size this is one feed; with step 1 every byte is its own
            // feed, and substr never reads past the end.
            for (std::size_t at = 0; at < c.stream.size(); at += step)
                ASSERT_TRUE(parser.feed(std::string_view(c.stream).substr(at, step), events));
            EXPECT_EQ(as_expected(events), c.events) << "chunk size " << step;
        }
    }
}

TEST(EventStreamParser, KeepsTheLastIdAndRetry)
{
    EventStreamParser parser(1024);
    std::vector<StreamEvent> events;
    // "retry: soon" is not a number and must leave 2500 in place, while the id of the data-less
    // first block is still recorded and then replaced by "second".
    ASSERT_TRUE(parser.feed("retry: 2500\nid: first\n\nretry: soon\nid: second\ndata: x\n\n", events));
    EXPECT_EQ(parser.last_event_id(), "second");
    ASSERT_TRUE(parser.retry());
    EXPECT_EQ(parser.retry()->count(), 2500);
}

TEST(EventStreamParser, LinesAndEventsOverTheCapAreErrors)
{
    std::vector<StreamEvent> events;
    EventStreamParser long_line(16);
    // A 26-byte line with no line end already passes the 16-byte cap, so feed must fail before any
    // line is complete.
    EXPECT_FALSE(long_line.feed("data: " + std::string(20, 'x'), events));
    EventStreamParser long_event(16);
    // Each line is 14 bytes, within the cap, but the three data values together (8 + 8 + 1 bytes)
    // are over 16, so the event as a whole is refused.
    EXPECT_FALSE(long_event.feed("data: 12345678\ndata: 12345678\ndata: 1\n", events));
    // Neither stream ever reached a blank line, so nothing may have been emitted before the
    // errors.
    EXPECT_TRUE(events.empty());
}

} // namespace
} // namespace zelvo::mcp
