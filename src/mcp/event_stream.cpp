/*
 * Turns chunks of an event-stream body into whole events. feed first holds bytes back until a
 * leading byte-order mark can be ruled in or out. It then cuts the bytes into lines, keeping an
 * unfinished line in m_line across calls. take_line folds each line into the event being built and
 * dispatches the event on a blank line. The line buffer, the CR flag and the event's fields
 * persist between feed calls, so a chunk boundary may fall anywhere, even inside a CRLF.
 */
#include "mcp/event_stream.h"

#include <algorithm>

namespace zelvo::mcp {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

EventStreamParser::EventStreamParser(std::size_t cap)
    : m_cap(cap)
{
}

Result<void> EventStreamParser::feed(std::string_view bytes, std::vector<StreamEvent>& events)
{
    // Until the decision is made, every chunk is appended to m_line. For example, a first chunk of
    // one mark byte returns at once, and a second chunk of two more bytes completes the three-byte
    // mark, which is then skipped.
    if (!m_started) {
        // The mark may arrive split over several chunks: wait until three bytes are there to decide.
        m_line.append(bytes);
        if (m_line.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(m_line))
            return {};
        m_started = true;
        // The held bytes are moved out so the call below starts with an empty line buffer and
        // reads them as ordinary input; m_started is already set, so it goes straight to the line
        // loop.
        std::string held = std::move(m_line);
        m_line.clear();
        std::string_view rest(held);
        if (rest.starts_with(kByteOrderMark))
            rest.remove_prefix(kByteOrderMark.size());
        return feed(rest, events);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n')
            continue;
        // The LF is skipped only when it is the very first byte after the CR, even in the next
        // chunk: m_line is empty and nothing of this chunk has been taken yet.
        if (c == '\n' && m_after_cr && i == start && m_line.empty()) {
            // The LF of a CRLF whose CR ended the previous line.
            m_after_cr = false;
            start = i + 1;
            continue;
        }
        m_line.append(bytes.substr(start, i - start));
        // The length is checked on the whole line, including the parts carried over from earlier
        // chunks.
        if (m_line.size() > m_cap)
            return fail(Error::message("an event-stream line is longer than " + std::to_string(m_cap) + " bytes"));
        take_line(m_line, events);
        m_line.clear();
        // The data is checked after the line was folded in. With a cap of 10, two lines "data:
        // aaaaaa" gather 7 and then 14 bytes (each with its newline), and the second one fails
        // here.
        if (m_data.size() > m_cap)
            return fail(Error::message("an event carries more than " + std::to_string(m_cap) + " bytes of data"));
        m_after_cr = c == '\r';
        start = i + 1;
    }
    // A trailing piece without a line end waits in m_line for the next chunk; it clears the CR
    // flag so that a later LF ends a line.
    if (start < bytes.size()) {
        m_after_cr = false;
        m_line.append(bytes.substr(start));
        if (m_line.size() > m_cap)
            return fail(Error::message("an event-stream line is longer than " + std::to_string(m_cap) + " bytes"));
    }
    return {};
}

void EventStreamParser::take_line(std::string_view line, std::vector<StreamEvent>& events)
{
    if (line.empty()) {
        if (m_has_data) {
            // Each data line added a newline; only the last one is dropped, so "data: a" then
            // "data: b" gives "a\nb".
            if (!m_data.empty() && m_data.back() == '\n')
                m_data.pop_back();
            // The id is copied, not reset, on a blank line, so later events keep carrying the last
            // id until an "id" line changes it.
            events.push_back(StreamEvent { m_type.empty() ? "message" : m_type, std::move(m_data), m_last_event_id });
        }
        m_data.clear();
        m_has_data = false;
        m_type.clear();
        return;
    }
    if (line.front() == ':')
        return;
    std::string_view field = line;
    std::string_view value;
    // A line without a colon is a field name with an empty value: a bare "data" adds an empty line
    // to the data.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        // Only one leading space is removed; "data:  x" keeps " x".
        if (value.starts_with(' '))
            value.remove_prefix(1);
    }
    if (field == "data") {
        m_data.append(value);
        m_data.push_back('\n');
        m_has_data = true;
    } else if (field == "event") {
        m_type = value;
    } else if (field == "id") {
        // An id holding NUL leaves the previous id in place.
        if (value.find('\0') == std::string_view::npos)
            m_last_event_id = value;
    } else if (field == "retry") {
        // At most nine digits, so stoll cannot overflow. "1500" gives 1.5 s, while "1.5", "-1" or
        // an empty value leave m_retry as it was.
        if (!value.empty() && value.size() <= 9
            && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            m_retry = std::chrono::milliseconds(std::stoll(std::string(value)));
    }
}

} // namespace zelvo::mcp
