#include "core/log_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace zelvo::log {

namespace {

// Length of the valid UTF-8 sequence that starts at text[at] (a byte >= 0x80), or 0 when the bytes there
// are not one: stray continuation bytes, overlong forms, surrogates, code points above U+10FFFF, cut ends.
size_t utf8_sequence_length(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char low = 0x80; // bounds of the second byte, which rule out overlong forms and surrogates
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    }
    return length;
}

void append_hex_escape(unsigned char byte, spdlog::memory_buf_t& out)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    const char escaped[] = { '\\', 'x', kDigits[byte >> 4], kDigits[byte & 0x0F] };
    out.append(escaped, escaped + sizeof escaped);
}

void append(std::string_view text, spdlog::memory_buf_t& out)
{
    out.append(text.data(), text.data() + text.size());
}

// Whether the valid UTF-8 sequence at text[at] is a control character above ASCII (U+0080 to U+009F, among them
// the next-line control U+0085) or a Unicode line or paragraph separator (U+2028, U+2029): characters that
// readers of the file may take for a line break.
bool is_unicode_break_or_control(std::string_view text, size_t at, size_t length)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 2)
        return byte(0) == 0xC2 && byte(1) <= 0x9F;
    return length == 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9);
}

// Whether the eight bytes at `bytes` are all kept as they are: printable ASCII (0x20 to 0x7E), and no "[" or "]"
// when `brackets`. Tested a word at a time; each test is exact for the word as a whole.
bool plain_word(const char* bytes, bool brackets)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    const auto has_zero = [&](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    if ((word & kHighs) != 0) // a byte of 0x80 or more
        return false;
    if (((word - kOnes * 0x20) & ~word & kHighs) != 0) // a byte below 0x20
        return false;
    if (has_zero(word ^ (kOnes * 0x7F)))
        return false;
    return !brackets || !(has_zero(word ^ (kOnes * '[')) || has_zero(word ^ (kOnes * ']')));
}

// Escapes as the header says; `brackets` escapes "[" and "]" as well (targets).
void escape_to(std::string_view text, bool brackets, spdlog::memory_buf_t& out)
{
    size_t plain_from = 0; // start of the run of bytes copied as they are
    size_t at = 0;
    const auto flush_plain = [&] { append(text.substr(plain_from, at - plain_from), out); };
    while (at < text.size()) {
        if (text.size() - at >= 8 && plain_word(text.data() + at, brackets)) {
            at += 8;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F && !(brackets && (byte == '[' || byte == ']'))) {
            ++at;
            continue;
        }
        if (byte >= 0x80) {
            if (size_t length = utf8_sequence_length(text, at)) {
                if (is_unicode_break_or_control(text, at, length)) {
                    flush_plain();
                    for (size_t i = 0; i < length; ++i)
                        append_hex_escape(static_cast<unsigned char>(text[at + i]), out);
                    at += length;
                    plain_from = at;
                    continue;
                }
                at += length;
                continue;
            }
        }
        flush_plain();
        switch (byte) {
        case '\n':
            append("\\n", out);
            break;
        case '\r':
            append("\\r", out);
            break;
        case '\t':
            append("\\t", out);
            break;
        default:
            append_hex_escape(byte, out);
            break;
        }
        ++at;
        plain_from = at;
    }
    flush_plain();
}

} // namespace

void append_escaped(std::string_view text, spdlog::memory_buf_t& out)
{
    escape_to(text, false, out);
}

void append_escaped_target(std::string_view text, spdlog::memory_buf_t& out)
{
    escape_to(text, true, out);
}

std::string_view level_name(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
        return "TRACE";
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
        return "ERROR";
    case spdlog::level::off:
    case spdlog::level::n_levels:
        break;
    }
    return "";
}

void append_record(std::chrono::system_clock::time_point time, std::string_view target, spdlog::level::level_enum level,
    std::string_view message, spdlog::memory_buf_t& out)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    // The stamp of the second this thread wrote last: the records of one second share it.
    struct LastStamp {
        std::chrono::sys_seconds second { std::chrono::sys_seconds::min() };
        // "[YYYY-MM-DD][HH:MM:SS][" written digit by digit: a format string costs more than the rest of a record.
        char text[24] = "[0000-00-00][00:00:00][";
    };
    thread_local LastStamp last;
    if (last.second != seconds) {
        const std::time_t stamp = std::chrono::system_clock::to_time_t(seconds);
        std::tm utc {};
        if (!gmtime_r(&stamp, &utc))
            utc = std::tm {};
        const auto put = [](std::size_t at, int value, int digits) {
            value = std::clamp(value, 0, digits == 4 ? 9999 : 99);
            for (int i = digits - 1; i >= 0; --i, value /= 10)
                last.text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        };
        put(1, utc.tm_year + 1900, 4);
        put(6, utc.tm_mon + 1, 2);
        put(9, utc.tm_mday, 2);
        put(13, utc.tm_hour, 2);
        put(16, utc.tm_min, 2);
        put(19, utc.tm_sec, 2);
        last.second = seconds;
    }
    append(std::string_view(last.text, sizeof last.text - 1), out);
    append_escaped_target(target, out);
    append("][", out);
    append(level_name(level), out);
    append("] ", out);
    append_escaped(message, out);
    append("\n", out);
}

std::string format_record(std::chrono::system_clock::time_point time, std::string_view target,
    spdlog::level::level_enum level, std::string_view message)
{
    spdlog::memory_buf_t out;
    append_record(time, target, level, message, out);
    return std::string(out.data(), out.size());
}

void RecordFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest)
{
    append_record(msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level,
        std::string_view(msg.payload.data(), msg.payload.size()), dest);
}

std::unique_ptr<spdlog::formatter> RecordFormatter::clone() const
{
    return std::make_unique<RecordFormatter>();
}

} // namespace zelvo::log
