#pragma once
// The text of one log record, shared by every output:
//
//     [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n      (UTC, LEVEL one of TRACE DEBUG INFO WARN ERROR)
//
// Escaping, applied to the target and to the message so that a record is always exactly one line and
// cannot pass for another record:
//   "\n" -> \n, "\r" -> \r, "\t" -> \t (a backslash and a letter);
//   any other byte below 0x20, and 0x7F -> \xHH (a backslash, 'x', two lowercase hex digits, e.g. \x1b);
//   bytes that are not part of valid UTF-8 -> \xHH the same way;
//   the control characters U+0080 to U+009F and the separators U+2028 and U+2029, which some readers take for a
//   line break -> each of their bytes as \xHH (U+2028 is \xe2\x80\xa8);
//   other valid UTF-8 sequences above 0x7F are kept as they are.
// In the target also "[" -> \x5b and "]" -> \x5d, so that a target (which pages choose in part) cannot close its
// brackets and pass for a level or another target.
// A backslash itself is kept: the escaping is for safety and reading, not a reversible encoding.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace zelvo::log {

// Appends `text` to `out` escaped as described above: a message, and a target.
void append_escaped(std::string_view text, spdlog::memory_buf_t& out);
void append_escaped_target(std::string_view text, spdlog::memory_buf_t& out);

// The capitalised level name; spdlog's critical counts as ERROR, off as an empty name.
std::string_view level_name(spdlog::level::level_enum level);

// Appends one whole record, line break included. `time` is shown in UTC, to the second.
void append_record(std::chrono::system_clock::time_point time, std::string_view target, spdlog::level::level_enum level,
    std::string_view message, spdlog::memory_buf_t& out);

// The same record as a string (for tests and for writing outside spdlog).
std::string format_record(std::chrono::system_clock::time_point time, std::string_view target,
    spdlog::level::level_enum level, std::string_view message);

// The spdlog formatter of every output: the record time is log_msg::time, the target log_msg::logger_name,
// the message log_msg::payload. Stateless; safe from any thread.
class RecordFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

} // namespace zelvo::log
