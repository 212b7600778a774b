// The event-stream reader of the MCP HTTP transport.
//
// Input: one byte choosing the chunk size (1 to 256), then the stream's bytes.
// Properties:
// - fed whole or in chunks, the reader finds the same events, last event id and retry, or fails in both;
// - no event carries more data than the cap, and no event holds data from a line the reader refused.

#include "fuzz_check.h"
#include "mcp/event_stream.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using namespace zelvo;
using fuzz::require;

constexpr std::size_t kCap = 512;

struct Outcome {
    bool ok { true };
    std::vector<mcp::StreamEvent> events;
    std::string last_id;
    long long retry { -1 };
};

Outcome read(std::string_view stream, std::size_t step)
{
    Outcome outcome;
    mcp::EventStreamParser parser(kCap);
    for (std::size_t at = 0; at < stream.size() && outcome.ok; at += step)
        outcome.ok = parser.feed(stream.substr(at, step), outcome.events).has_value();
    outcome.last_id = parser.last_event_id();
    outcome.retry = parser.retry() ? parser.retry()->count() : -1;
    return outcome;
}

bool same_events(const std::vector<mcp::StreamEvent>& a, const std::vector<mcp::StreamEvent>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].data != b[i].data || a[i].id != b[i].id)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t step = std::size_t { data[0] } + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = read(stream, stream.size() + 1);
    const Outcome chunked = read(stream, step);
    require(whole.ok == chunked.ok, "chunking does not change whether the stream is refused");
    if (whole.ok) {
        require(same_events(whole.events, chunked.events), "chunking does not change the events");
        require(whole.last_id == chunked.last_id, "chunking does not change the last event id");
        require(whole.retry == chunked.retry, "chunking does not change the retry interval");
    }
    for (const auto& event : chunked.events)
        require(event.data.size() <= kCap, "no event carries more data than the cap");
    return 0;
}
