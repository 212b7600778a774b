#pragma once
// The reader of a text/event-stream body: bytes in, whole events out. Lines end with CRLF, LF or CR; "data"
// lines of one event are joined with "\n"; "id" sets the stream's last event id (a value holding NUL is
// ignored), "retry" the reconnection delay (digits only); comments (a leading ':') and other fields are
// ignored. An event without any data line is not handed out, but its id counts; one whose data is empty is
// (servers send such priming events to set an id: the reader of the messages skips them). A UTF-8 byte-order mark at
// the very start is skipped.

#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::mcp {

struct StreamEvent {
    std::string type; // "message" when the event named none
    std::string data;
    std::string id; // the stream's last event id when the event was dispatched (may be empty)
};

class EventStreamParser {
public:
    // `cap`: the longest line, and the most data one event may gather; beyond it feed fails.
    explicit EventStreamParser(std::size_t cap);

    // Reads `bytes`, appending each event they complete to `events`. After an error the parser must not be
    // fed again. An event still open when the stream ends is dropped (it was never dispatched).
    Result<void> feed(std::string_view bytes, std::vector<StreamEvent>& events);

    const std::string& last_event_id() const { return m_last_event_id; }
    std::optional<std::chrono::milliseconds> retry() const { return m_retry; }

private:
    void take_line(std::string_view line, std::vector<StreamEvent>& events);

    std::size_t m_cap;
    std::string m_line; // the line being read
    bool m_after_cr { false }; // the last byte was a CR: a following LF ends no line
    bool m_started { false }; // past the optional byte-order mark
    std::string m_data;
    bool m_has_data { false };
    std::string m_type;
    std::string m_last_event_id;
    std::optional<std::chrono::milliseconds> m_retry;
};

} // namespace zelvo::mcp
