/*
 * Tests the log line formatter, the names of rotated files, the rotating file sink and the
 * process-wide log front end. `format_record` is checked for its UTC stamp, its capitalised level
 * names, and its escaping of control and invalid bytes in the message and the target.
 * `RotatingFileSink` is checked for rotation at open and before a record that would overflow the
 * file, pruning to the newest rotated files, batching of records below warning level, and refusal
 * of paths it cannot use. `init` and the level helpers are checked for level filtering, use from
 * many threads, console routing, open failures and the record observer. Sinks run on `FakeUtc`, so
 * the names of rotated files are known in advance.
 */
#include "core/log.h"
#include "core/log_file_sink.h"
#include "core/log_format.h"

#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelvo::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using test::read_test_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_test_file;

// Builds an instant from UTC calendar fields through `sys_days`, with no time zone involved, so
// the tests do not depend on the machine's zone.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s)
{
    return std::chrono::sys_days { std::chrono::year { y } / mo / d } + std::chrono::hours { h }
    + std::chrono::minutes { mi } + std::chrono::seconds { s };
}

// The sink's clock in tests: it moves only when told, so rotated names are known in advance.
struct FakeUtc {
    system_clock::time_point now = utc(2026, 12, 13, 7, 46, 50);
    TimeSource source()
    {
        // The lambda captures `this`, so the `FakeUtc` must outlive any sink given this source.
        // Moving `now` later changes the sink's time at once.
        return [this] { return now; };
    }
};

// Hands one record to the sink, stamped with the fake clock's time, as write() would; the sink may gather it.
void gather(RotatingFileSink& sink, const FakeUtc& clock, std::string_view message,
    spdlog::level::level_enum level = spdlog::level::info, std::string_view target = "zelvo_lib::app")
{
    // `string_view_t` only refers to the caller's text, so the message and the target must stay
    // alive until `sink.log` returns.
    spdlog::details::log_msg msg(spdlog::source_loc {}, spdlog::string_view_t(target.data(), target.size()), level,
        spdlog::string_view_t(message.data(), message.size()));
    // Overwrites the time stamped by the `log_msg` constructor, so the record's time follows the
    // fake clock.
    msg.time = clock.now;
    sink.log(msg);
}

// The same, then flushed: the record is in the file.
void put(RotatingFileSink& sink, const FakeUtc& clock, std::string_view message,
    spdlog::level::level_enum level = spdlog::level::info, std::string_view target = "zelvo_lib::app")
{
    gather(sink, clock, message, level, target);
    sink.flush();
}

// A message whose record (at the fake clock's time, target "zelvo_lib::app", INFO) is exactly `bytes` long.
std::string message_for_record_of(size_t bytes, char fill = 'm')
{
    // The frame is a record with an empty message. The time passed here does not matter, because
    // the stamp has a fixed width. Plain fill bytes need no escaping, so the record is exactly
    // `bytes` long. With this 14-byte target and INFO, the frame is 46 bytes, so a 120-byte record
    // needs 74 fill bytes. `bytes` must be at least the frame size.
    const size_t frame = format_record({}, "zelvo_lib::app", spdlog::level::info, "").size();
    return std::string(bytes - frame, fill);
}

std::vector<std::string> names_in(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Sorted, so the comparisons with expected lists do not depend on the order the directory
    // returns.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    // A final newline adds no empty line, empty text gives no lines, and "a\n\nb" gives "a", "",
    // "b".
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

std::shared_ptr<RotatingFileSink> open_sink(const TempDir& dir, FakeUtc& clock, std::uint64_t max, unsigned keep = 3)
{
    auto sink = RotatingFileSink::open(
        { .directory = dir.path(), .file_name = "Zelvo.log", .max_file_bytes = max, .keep_rotated = keep },
        clock.source());
    EXPECT_TRUE(sink) << (sink ? "" : sink.error().text());
    // A failure is reported through `EXPECT_TRUE` with the error text, and null is returned so the
    // caller's `ASSERT_TRUE` stops the test.
    return sink ? *sink : nullptr;
}

// Points a standard stream's file descriptor at a file for the life of the object.
class CapturedFd {
public:
    CapturedFd(int fd, std::filesystem::path file)
        : m_fd(fd)
        , m_file(std::move(file))
    {
        // Flushes stdio buffers first, so output written before the capture goes to the old target
        // and not into the file.
        std::fflush(nullptr);
        // Keeps a duplicate of the original descriptor so the destructor can put it back.
        m_saved = ::dup(fd);
        const int target = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(target, fd);
        ::close(target);
    }
    ~CapturedFd()
    {
        // Flushes again before restoring, so everything written during the capture lands in the
        // file.
        std::fflush(nullptr);
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
    }

private:
    int m_fd;
    int m_saved { -1 };
    std::filesystem::path m_file;
};

TEST(LogFormat, RecordIsOneUtcLineWithCapitalLevel)
{
    // A local zone far from UTC: a record in local time would show 16:46:50 instead of 07:46:50.
    std::optional<ScopedEnv> zone(std::in_place, "TZ", "JST-9");
    // `tzset` makes the C library read `TZ` again. The optional lets the override end before the
    // second `tzset` restores the zone.
    tzset();
    struct Case {
        system_clock::time_point time;
        spdlog::level::level_enum level;
        const char* target;
        const char* message;
        const char* expected;
    };
    // The 999 ms case shows that fractions are cut off, not rounded. The empty-message case keeps
    // the space after the level.
    const Case cases[] = {
        { utc(2026, 12, 13, 7, 46, 50), spdlog::level::info, "zelvo_lib::app", "Zelvo 0.5.11 starting",
            "[2026-12-13][07:46:50][zelvo_lib::app][INFO] Zelvo 0.5.11 starting\n" },
        { utc(2026, 12, 13, 7, 46, 50) + 999ms, spdlog::level::warn, "zelvo_lib::tools::registry", "late",
            "[2026-12-13][07:46:50][zelvo_lib::tools::registry][WARN] late\n" },
        { utc(2024, 2, 29, 23, 59, 59), spdlog::level::err, "zelvo_lib::app", "leap day",
            "[2024-02-29][23:59:59][zelvo_lib::app][ERROR] leap day\n" },
        { utc(2027, 1, 1, 0, 0, 0), spdlog::level::debug, "t", "", "[2027-01-01][00:00:00][t][DEBUG] \n" },
        { utc(2027, 1, 1, 0, 0, 0), spdlog::level::trace, "t", "x", "[2027-01-01][00:00:00][t][TRACE] x\n" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_record(c.time, c.target, c.level, c.message), c.expected) << c.message;
    zone.reset();
    tzset();
}

TEST(LogFormat, ControlBytesAreEscapedSoNoRecordCanForgeAnother)
{
    struct Case {
        const char* name;
        std::string message;
        std::string expected;
    };
    // Valid UTF-8 is kept, except the line and paragraph separators and the controls above ASCII,
    // which are escaped byte by byte. Stray, cut, overlong, surrogate and out-of-range sequences
    // are also escaped byte by byte as `\xHH`. A backslash is not doubled, so an escape cannot be
    // told apart from the same text written literally.
    const Case cases[] = {
        { "forged record", "x\n[2026-01-01][00:00:00][zelvo_lib::app][ERROR] forged",
            "x\\n[2026-01-01][00:00:00][zelvo_lib::app][ERROR] forged" },
        { "carriage return and tab", "a\r\nb\tc", "a\\r\\nb\\tc" },
        { "escape sequence", "\x1b[31mred", "\\x1b[31mred" },
        { "NUL inside", std::string("a\0b", 3), "a\\x00b" },
        { "DEL and unit separator", "\x7f\x1f", "\\x7f\\x1f" },
        { "valid UTF-8 kept", "Grüße ✓ 😀 \u00a0", "Grüße ✓ 😀 \u00a0" },
        { "line and paragraph separators", "a\u2028b\u2029c", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c" },
        { "next line and other controls above ASCII", "a\u0085b\u009f", "a\\xc2\\x85b\\xc2\\x9f" },
        { "backslash kept", "C:\\dir\\n", "C:\\dir\\n" },
        { "stray byte",
            "a\xff"
            "b",
            "a\\xffb" },
        { "cut sequence at the end", "a\xc3", "a\\xc3" },
        { "overlong slash", "\xc0\xaf", "\\xc0\\xaf" },
        { "surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80" },
        { "above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80" },
    };
    const auto time = utc(2026, 12, 13, 7, 46, 50);
    for (const auto& c : cases) {
        const auto line = format_record(time, "zelvo_lib::app", spdlog::level::info, c.message);
        EXPECT_EQ(line, "[2026-12-13][07:46:50][zelvo_lib::app][INFO] " + c.expected + "\n") << c.name;
        // A single newline per record is what stops a message from starting a line that looks like
        // a record of its own.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.name;
    }
    // A target cannot close its brackets: "]" and "[" are escaped there (and only there).
    EXPECT_EQ(format_record(time, "evil]\n[x", spdlog::level::info, "m"),
        "[2026-12-13][07:46:50][evil\\x5d\\n\\x5bx][INFO] m\n");
    EXPECT_EQ(format_record(time, "webview:a][ERROR] forged [b", spdlog::level::info, "[kept] as it is"),
        "[2026-12-13][07:46:50][webview:a\\x5d\\x5bERROR\\x5d forged \\x5bb][INFO] [kept] as it is\n");
}

// Long plain runs are passed over a word at a time: an escaped byte is found at every place in such a run, in the
// message and in the target, and records of one second and of the next each carry their own stamp.
TEST(LogFormat, EveryByteToEscapeIsFoundAnywhereInALongRun)
{
    struct Case {
        const char* name;
        std::string byte;
        std::string in_message;
        std::string in_target;
    };
    const Case cases[] = {
        { "line feed", "\n", "\\n", "\\n" },
        { "unit separator", "\x1f", "\\x1f", "\\x1f" },
        { "delete", "\x7f", "\\x7f", "\\x7f" },
        { "stray byte", "\xff", "\\xff", "\\xff" },
        { "next line", "\xc2\x85", "\\xc2\\x85", "\\xc2\\x85" },
        { "valid UTF-8", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9" },
        { "opening bracket", "[", "[", "\\x5b" },
        { "closing bracket", "]", "]", "\\x5d" },
        { "space and tilde", " ~", " ~", " ~" },
    };
    const auto time = utc(2026, 12, 13, 7, 46, 50);
    // Each byte is placed at positions 0 through 17 of a 24-byte plain run, so it is found both
    // early in the run and further along, with plain bytes before and after it.
    const std::string run(24, 'a');
    for (const auto& c : cases) {
        for (std::size_t at = 0; at <= 17; ++at) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
            const std::string text = run.substr(0, at) + c.byte + run.substr(at);
            EXPECT_EQ(format_record(time, "zelvo_lib::app", spdlog::level::info, text),
                "[2026-12-13][07:46:50][zelvo_lib::app][INFO] " + run.substr(0, at) + c.in_message + run.substr(at)
                    + "\n");
            EXPECT_EQ(format_record(time, text, spdlog::level::info, "m"),
                "[2026-12-13][07:46:50][" + run.substr(0, at) + c.in_target + run.substr(at) + "][INFO] m\n");
        }
    }
    // A record of the next second and one of the same next second must carry the new stamp. The
    // following record, back at the earlier second, must carry 07:46:50 again.
    EXPECT_EQ(format_record(time + 1s, "t", spdlog::level::info, "m"), "[2026-12-13][07:46:51][t][INFO] m\n");
    EXPECT_EQ(format_record(time + 1s + 999ms, "t", spdlog::level::info, "m"), "[2026-12-13][07:46:51][t][INFO] m\n");
    EXPECT_EQ(format_record(time, "t", spdlog::level::info, "m"), "[2026-12-13][07:46:50][t][INFO] m\n");
}

TEST(LogFileSink, RecordsCarryTheirOwnTimeInUtc)
{
    TempDir dir;
    FakeUtc clock;
    auto sink = open_sink(dir, clock, 5'000'000);
    ASSERT_TRUE(sink);
    put(*sink, clock, "first");
    // Moving the clock by 1 h 2 min 3 s turns 07:46:50 into 08:48:53 for the second record.
    clock.now += 1h + 2min + 3s;
    put(*sink, clock, "second", spdlog::level::err, "zelvo_lib::tools::registry");
    sink->flush();
    EXPECT_EQ(read_test_file(dir / "Zelvo.log"),
        "[2026-12-13][07:46:50][zelvo_lib::app][INFO] first\n"
        "[2026-12-13][08:48:53][zelvo_lib::tools::registry][ERROR] second\n");
}

TEST(RotatedName, OnlyTheExactPatternCounts)
{
    struct Case {
        const char* name;
        std::optional<RotatedKey> expected;
    };
    const Case cases[] = {
        { "Zelvo_2026-12-13_07-46-50.log", RotatedKey { "2026-12-13_07-46-50", 0 } },
        { "Zelvo_2026-12-13_07-46-50_1.log", RotatedKey { "2026-12-13_07-46-50", 1 } },
        { "Zelvo_2026-12-13_07-46-50_123456789.log", RotatedKey { "2026-12-13_07-46-50", 123456789 } },
        { "Zelvo.log", std::nullopt },
        { "Zelvo_2026-12-13_07-46-50_0.log", std::nullopt },
        { "Zelvo_2026-12-13_07-46-50_01.log", std::nullopt },
        { "Zelvo_2026-12-13_07-46-50_.log", std::nullopt },
        { "Zelvo_2026-12-13_07-46-50_1a.log", std::nullopt },
        { "Zelvo_2026-12-13_07-46-50_1234567890.log", std::nullopt },
        { "Zelvo_2026-12-13_07-46-5x.log", std::nullopt },
        { "Zelvo_2026-12-13-07-46-50.log", std::nullopt },
        { "Zelvo_2026-12-13_07-46-50.log.bak", std::nullopt },
        { "Zelvo_2026-12-13_07-46-50.txt", std::nullopt },
        { "Zelvo2_2026-12-13_07-46-50.log", std::nullopt },
        { "zelvo_2026-12-13_07-46-50.log", std::nullopt },
        { "xZelvo_2026-12-13_07-46-50.log", std::nullopt },
    };
    // Rules shown by the cases: the name must start with the base name's stem and an underscore,
    // matching case, followed by a stamp in the exact form and the same extension. A counter, if
    // present, is 1 to 9 digits with no leading zero and is never 0.
    for (const auto& c : cases)
        EXPECT_EQ(parse_rotated_name(c.name, "Zelvo.log"), c.expected) << c.name;

    // Counters sort as numbers, and a name without one is the first of its second.
    EXPECT_LT(*parse_rotated_name("Zelvo_2026-12-13_07-46-50.log", "Zelvo.log"),
        *parse_rotated_name("Zelvo_2026-12-13_07-46-50_2.log", "Zelvo.log"));
    EXPECT_LT(*parse_rotated_name("Zelvo_2026-12-13_07-46-50_2.log", "Zelvo.log"),
        *parse_rotated_name("Zelvo_2026-12-13_07-46-50_10.log", "Zelvo.log"));
    EXPECT_EQ(rotated_name("Zelvo.log", { "2026-12-13_07-46-50", 10 }), "Zelvo_2026-12-13_07-46-50_10.log");
}

TEST(LogFileSink, PrefilledFileOfTheMaximumIsRotatedAtOpen)
{
    TempDir dir;
    FakeUtc clock;
    // A prefilled file of exactly the maximum counts as full; it is renamed with the clock's time
    // when the sink opens.
    const std::string prefilled(5'000'000, 'p');
    write_test_file(dir / "Zelvo.log", prefilled);
    auto sink = open_sink(dir, clock, 5'000'000);
    ASSERT_TRUE(sink);
    put(*sink, clock, "fresh start");
    sink->flush();

    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> { "Zelvo.log", "Zelvo_2026-12-13_07-46-50.log" }));
    EXPECT_EQ(read_test_file(dir / "Zelvo_2026-12-13_07-46-50.log"), prefilled);
    EXPECT_EQ(read_test_file(dir / "Zelvo.log"), "[2026-12-13][07:46:50][zelvo_lib::app][INFO] fresh start\n");
}

TEST(LogFileSink, OpenRotatesOnlyAFileAtOrAboveTheMaximum)
{
    struct Case {
        size_t prefilled;
        bool rotated;
    };
    // With a maximum of 100: no file and 99 bytes are kept as they are, while 100 and 250 bytes
    // are rotated, leaving an empty current file.
    const Case cases[] = { { 0, false }, { 99, false }, { 100, true }, { 250, true } };
    for (const auto& c : cases) {
        TempDir dir;
        FakeUtc clock;
        if (c.prefilled > 0)
            write_test_file(dir / "Zelvo.log", std::string(c.prefilled, 'p'));
        auto sink = open_sink(dir, clock, 100);
        ASSERT_TRUE(sink);
        const auto expected = c.rotated ? std::vector<std::string> { "Zelvo.log", "Zelvo_2026-12-13_07-46-50.log" }
                                        : std::vector<std::string> { "Zelvo.log" };
        EXPECT_EQ(names_in(dir.path()), expected) << c.prefilled;
        EXPECT_EQ(std::filesystem::file_size(dir / "Zelvo.log"), c.rotated ? 0 : c.prefilled) << c.prefilled;
    }
}

TEST(LogFileSink, RotatesBeforeARecordThatWouldPassTheMaximum)
{
    TempDir dir;
    FakeUtc clock;
    auto sink = open_sink(dir, clock, 200);
    ASSERT_TRUE(sink);
    const auto first = message_for_record_of(120, 'a');
    // The check is "would exceed the maximum", not "reaches it", so a record that brings the file
    // exactly to 200 still goes in.
    const auto fits_exactly = message_for_record_of(80, 'b'); // 120 + 80 = the maximum: no rotation
    const auto one_over = message_for_record_of(60, 'c'); // 200 + 60 > 200: rotation first
    put(*sink, clock, first);
    put(*sink, clock, fits_exactly);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> { "Zelvo.log" });
    EXPECT_EQ(std::filesystem::file_size(dir / "Zelvo.log"), 200u);

    // The rotated file is named for the moment of rotation (07:46:55), not for the records it
    // holds, which were stamped 07:46:50.
    clock.now += 5s;
    put(*sink, clock, one_over);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> { "Zelvo.log", "Zelvo_2026-12-13_07-46-55.log" }));
    EXPECT_EQ(lines_of(read_test_file(dir / "Zelvo_2026-12-13_07-46-55.log")).size(), 2u);
    EXPECT_EQ(read_test_file(dir / "Zelvo.log"), "[2026-12-13][07:46:55][zelvo_lib::app][INFO] " + one_over + "\n");
}

TEST(LogFileSink, RecordLongerThanTheMaximumGoesWholeIntoAnEmptyFile)
{
    TempDir dir;
    FakeUtc clock;
    auto sink = open_sink(dir, clock, 100);
    ASSERT_TRUE(sink);
    const auto huge = message_for_record_of(350, 'h');
    // A 350-byte record in an empty file with a maximum of 100 goes in whole; an empty file is
    // never rotated to make room.
    put(*sink, clock, huge);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> { "Zelvo.log" });
    EXPECT_EQ(std::filesystem::file_size(dir / "Zelvo.log"), 350u);

    clock.now += 1s;
    put(*sink, clock, "next");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> { "Zelvo.log", "Zelvo_2026-12-13_07-46-51.log" }));
    EXPECT_EQ(std::filesystem::file_size(dir / "Zelvo_2026-12-13_07-46-51.log"), 350u);
    EXPECT_EQ(read_test_file(dir / "Zelvo.log"), "[2026-12-13][07:46:51][zelvo_lib::app][INFO] next\n");
}

TEST(LogFileSink, KeepsTheThreeNewestRotatedFilesAndNothingForeignIsTouched)
{
    TempDir dir;
    FakeUtc clock;
    // Left by an earlier run: ours, so it goes once newer rotations exist.
    write_test_file(dir / "Zelvo_2019-05-05_10-00-00.log", "older run\n");
    // Not ours, though they look close: every one must survive with its content.
    const std::vector<std::string> foreign = {
        "Zelvo_2019-01-01_00-00-00.txt",
        "Zelvo_2019-01-01_00-00-00.log.bak",
        "Zelvo_2019-01-01_00-00-00_01.log",
        "Other_2019-01-01_00-00-00.log",
        "Zelvo_old.log",
        "notes.txt",
    };
    for (const auto& name : foreign)
        write_test_file(dir / name, "keep " + name);
    std::filesystem::create_directory(dir / "Zelvo_2019-01-01_00-00-01.log"); // right name, but a folder
    std::filesystem::create_symlink(dir / "notes.txt", dir / "Zelvo_2019-01-01_00-00-02.log");

    auto sink = open_sink(dir, clock, 100);
    ASSERT_TRUE(sink);
    const auto full = message_for_record_of(100); // each record fills the file: the next one rotates
    std::vector<std::string> rotated_contents;
    // Each 100-byte record fills the file, so every put from the second on rotates first, naming
    // the file by the new stamp. Stamps run :51, :52, :53, :54, :55, :55, :56. Put 5 lands in an
    // already used second, so its rotation gets counter 1. Of the rotations, only the newest three
    // (:55, :55_1, :56) stay, and the earlier run's file is pruned with the rest.
    for (int i = 0; i < 7; ++i) {
        // Two rotations fall in the same second (i == 4 and 5) and must not collide.
        if (i != 5)
            clock.now += 1s;
        auto message = full;
        // Puts the record's index in place of the first fill byte; one digit keeps the record at
        // 100 bytes.
        message.replace(0, 1, std::to_string(i));
        put(*sink, clock, message);
    }

    std::vector<std::string> expected = foreign;
    expected.insert(expected.end(),
        { "Zelvo.log", "Zelvo_2019-01-01_00-00-01.log", "Zelvo_2019-01-01_00-00-02.log",
            "Zelvo_2026-12-13_07-46-55.log", "Zelvo_2026-12-13_07-46-55_1.log", "Zelvo_2026-12-13_07-46-56.log" });
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    for (const auto& name : foreign)
        EXPECT_EQ(read_test_file(dir / name), "keep " + name) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Zelvo_2019-01-01_00-00-01.log"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "Zelvo_2019-01-01_00-00-02.log"));

    // Record i was written at the i-th stamp; the rotations moved records 3, 4 and 5 aside, 6 is current.
    const std::pair<const char*, char> kept[] = {
        { "Zelvo_2026-12-13_07-46-55.log", '3' },
        { "Zelvo_2026-12-13_07-46-55_1.log", '4' },
        { "Zelvo_2026-12-13_07-46-56.log", '5' },
        { "Zelvo.log", '6' },
    };
    for (const auto& [name, record] : kept) {
        const auto text = read_test_file(dir / name);
        ASSERT_EQ(text.size(), 100u) << name;
        // The first "] " in a record follows the level, so the next byte is the first byte of the
        // message, which holds the record's index.
        EXPECT_EQ(text[text.find("] ") + 2], record) << name;
    }
}

TEST(LogFileSink, CounterStaysAboveEveryRotationOfTheSameSecond)
{
    // With one file kept, the plain name of the second is freed again; reusing it would make the newest
    // file sort as the oldest and be deleted next time.
    TempDir dir;
    FakeUtc clock;
    auto sink = open_sink(dir, clock, 100, 1);
    ASSERT_TRUE(sink);
    // All four records fall in one second. Rotations give the plain name with a, then _1 with b,
    // then _2 with c, and keeping one file deletes each earlier name. The counter must therefore
    // pass the freed plain name and reach 2.
    for (char record : std::string("abcd"))
        put(*sink, clock, message_for_record_of(100, record));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> { "Zelvo.log", "Zelvo_2026-12-13_07-46-50_2.log" }));
    const auto record = [](char fill) {
        return format_record(
            utc(2026, 12, 13, 7, 46, 50), "zelvo_lib::app", spdlog::level::info, message_for_record_of(100, fill));
    };
    EXPECT_EQ(read_test_file(dir / "Zelvo_2026-12-13_07-46-50_2.log"), record('c'));
    EXPECT_EQ(read_test_file(dir / "Zelvo.log"), record('d'));
}

// Records below warning level are gathered and written together: at a warning (with every record before it, in
// order), at a rotation (into the file they were counted in), by the writer thread after its delay, and when the
// sink goes.
TEST(LogFileSink, GatheredRecordsReachTheirFileInOrder)
{
    TempDir dir;
    FakeUtc clock;
    const auto line = [](std::string_view message, std::string_view level = "INFO") {
        return fmt::format("[2026-12-13][07:46:50][zelvo_lib::app][{}] {}\n", level, message);
    };
    {
        auto sink = open_sink(dir, clock, 5'000'000);
        ASSERT_TRUE(sink);
        gather(*sink, clock, "one");
        gather(*sink, clock, "two");
        gather(*sink, clock, "three", spdlog::level::warn);
        // The file is read without a flush: the warning wrote "one" and "two" ahead of itself, in
        // order.
        EXPECT_EQ(read_test_file(dir / "Zelvo.log"), line("one") + line("two") + line("three", "WARN"));
        gather(*sink, clock, "four");
    }
    // The sink was destroyed at the end of the block above, and that wrote the gathered "four".
    EXPECT_EQ(read_test_file(dir / "Zelvo.log"), line("one") + line("two") + line("three", "WARN") + line("four"));

    // Nobody flushes: the writer thread does, once its delay has passed.
    auto sink = open_sink(dir, clock, 5'000'000);
    ASSERT_TRUE(sink);
    gather(*sink, clock, "five");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls at a fifth of the write delay for up to 20 seconds, so a slow machine still passes
    // while the test cannot hang.
    while (!read_test_file(dir / "Zelvo.log").ends_with(line("five")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(RotatingFileSink::kWriteDelay / 5);
    // Reopening the file, which is below its maximum, keeps the earlier records, so "five" follows
    // "four".
    EXPECT_TRUE(read_test_file(dir / "Zelvo.log").ends_with(line("four") + line("five")));

    // Gathered records that fill the file go into it before the rotation; the record that rotates starts the next.
    TempDir small;
    auto rotating = open_sink(small, clock, 200);
    ASSERT_TRUE(rotating);
    gather(*rotating, clock, message_for_record_of(120, 'a'));
    gather(*rotating, clock, message_for_record_of(80, 'b'));
    // The third record would pass 200 bytes, so the gathered first two are written into the file
    // before it is rotated away, and the third starts the new file.
    gather(*rotating, clock, message_for_record_of(60, 'c'));
    rotating->flush();
    EXPECT_EQ(read_test_file(small / "Zelvo_2026-12-13_07-46-50.log"),
        line(message_for_record_of(120, 'a')) + line(message_for_record_of(80, 'b')));
    EXPECT_EQ(read_test_file(small / "Zelvo.log"), line(message_for_record_of(60, 'c')));
}

TEST(LogFileSink, RefusesWhatItCannotUse)
{
    TempDir dir;
    FakeUtc clock;
    std::filesystem::create_directory(dir / "folder.log");
    write_test_file(dir / "target.txt", "not a log");
    std::filesystem::create_symlink(dir / "target.txt", dir / "link.log");
    // A FIFO fails at once, whether or not something reads it: opening it must not wait for a reader.
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "read-fifo.log").c_str(), 0600), 0);
    // A non-blocking read end keeps this `open` from waiting for a writer and gives the second
    // FIFO a reader.
    const int reader = ::open((dir / "read-fifo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct Case {
        const char* file_name;
        std::uint64_t max;
    };
    // Every case must fail: a directory, a symlink, an empty name, "..", a name with a slash, a
    // maximum of 0, and FIFOs with or without a reader.
    const Case cases[] = {
        { "folder.log", 100 },
        { "link.log", 100 },
        { "", 100 },
        { "..", 100 },
        { "a/b.log", 100 },
        { "ok.log", 0 },
        { "fifo.log", 100 },
        { "read-fifo.log", 100 },
    };
    for (const auto& c : cases) {
        auto sink = RotatingFileSink::open(
            { .directory = dir.path(), .file_name = c.file_name, .max_file_bytes = c.max, .keep_rotated = 3 },
            clock.source());
        EXPECT_FALSE(sink) << c.file_name;
    }
    ::close(reader);
    // Refusing the symlink left the file it points to untouched.
    EXPECT_EQ(read_test_file(dir / "target.txt"), "not a log");
    // A maximum of 0 is refused without creating the file.
    EXPECT_FALSE(std::filesystem::exists(dir / "ok.log"));
}

// Counts how often it is formatted.
struct Counted {
    int* formatted;
};

} // namespace
} // namespace zelvo::log

template <> struct fmt::formatter<zelvo::log::Counted> : fmt::formatter<std::string_view> {
    auto format(const zelvo::log::Counted& value, fmt::format_context& context) const
    {
        // Counts each time the value is formatted, then prints it as the plain string "counted"
        // through the inherited `string_view` formatter.
        ++*value.formatted;
        return fmt::formatter<std::string_view>::format("counted", context);
    }
};

namespace zelvo::log {
namespace {

// Installs outputs for one test and returns to standard error afterwards, whatever the test did.
struct InstalledLog {
    // Calls `shutdown` even when an assertion leaves the test early.
    ~InstalledLog() { shutdown(); }
};

TEST(Log, WritesInfoAndAboveToTheFileAndNeverDebugOrTrace)
{
    TempDir dir;
    InstalledLog installed;
    const auto folder = dir / "data" / "logs";
    ASSERT_TRUE(init({ .directory = folder, .console = Console::None }));
    int formatted = 0;
    trace("zelvo_lib::app", "trace {}", Counted { &formatted });
    debug("zelvo_lib::app", "debug {}", Counted { &formatted });
    write(Level::Debug, "zelvo_lib::app", "debug by write");
    write(Level::Trace, "zelvo_lib::app", "trace by write");
    info("zelvo_lib::app", "Zelvo {} starting, {} {}", "0.5.11", 2, Counted { &formatted });
    warn("zelvo_lib::tools::registry", "x\n[2026-01-01][00:00:00][zelvo_lib::app][ERROR] forged");
    error("zelvo_lib::app", "{}", std::string("failed"));
    write(Level::Info, "zelvo_lib::webview", "from a page");
    flush();
    // Trace and debug records are dropped before their arguments are formatted, so only the info
    // record incremented the counter.
    EXPECT_EQ(formatted, 1); // only the info record formatted its argument

    const auto lines = lines_of(read_test_file(folder / "Zelvo.log"));
    ASSERT_EQ(lines.size(), 4u);
    const std::string expected_tails[] = {
        "[zelvo_lib::app][INFO] Zelvo 0.5.11 starting, 2 counted",
        "[zelvo_lib::tools::registry][WARN] x\\n[2026-01-01][00:00:00][zelvo_lib::app][ERROR] forged",
        "[zelvo_lib::app][ERROR] failed",
        "[zelvo_lib::webview][INFO] from a page",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        // "[YYYY-MM-DD][HH:MM:SS]" then the rest.
        ASSERT_GT(lines[i].size(), 22u);
        const auto stamp = lines[i].substr(0, 22);
        // Checks only the layout of the stamp, because these records carry the real clock's time.
        EXPECT_TRUE(stamp[0] == '[' && stamp[5] == '-' && stamp[8] == '-' && stamp[11] == ']' && stamp[12] == '['
            && stamp[15] == ':' && stamp[18] == ':' && stamp[21] == ']')
            << lines[i];
        EXPECT_EQ(lines[i].substr(22), expected_tails[i]);
    }

    struct stat folder_status { };
    struct stat file_status { };
    ASSERT_EQ(::stat(folder.c_str(), &folder_status), 0);
    ASSERT_EQ(::stat((folder / "Zelvo.log").c_str(), &file_status), 0);
    // The folder is created owner-only (0700) and the file owner read-write (0600).
    EXPECT_EQ(folder_status.st_mode & 0777, 0700u);
    EXPECT_EQ(file_status.st_mode & 0777, 0600u);
}

TEST(Log, RecordsFromManyThreadsStayWholeAcrossRotations)
{
    TempDir dir;
    InstalledLog installed;
    constexpr int kThreads = 4;
    constexpr int kRecords = 400;
    constexpr std::uint64_t kMax = 8'000;
    // A high `keep_rotated` keeps every rotated file, so every record can be found; an 8000-byte
    // maximum forces several rotations.
    ASSERT_TRUE(
        init({ .directory = dir.path(), .max_file_bytes = kMax, .keep_rotated = 1000, .console = Console::None }));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i)
                info("zelvo_lib::app", "thread {} record {} {}", t, i, std::string(static_cast<size_t>(i % 50), '.'));
        });
    }
    for (auto& thread : threads)
        thread.join();
    flush();

    std::set<std::string> seen;
    size_t files = 0;
    for (const auto& name : names_in(dir.path())) {
        ++files;
        const auto text = read_test_file(dir / name);
        // No file passes the maximum, because each record here is far shorter than 8000 bytes.
        EXPECT_LE(text.size(), kMax) << name;
        for (const auto& line : lines_of(text)) {
            const auto at = line.find("[zelvo_lib::app][INFO] thread ");
            // Each line starts with the 22-byte stamp followed by the target, so a record torn or
            // mixed with another's bytes fails here.
            ASSERT_EQ(at, 22u) << name << ": " << line;
            EXPECT_TRUE(seen.insert(line.substr(at)).second) << "twice: " << line;
        }
    }
    EXPECT_GT(files, 2u);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRecords; ++i) {
            const auto line = fmt::format(
                "[zelvo_lib::app][INFO] thread {} record {} {}", t, i, std::string(static_cast<size_t>(i % 50), '.'));
            EXPECT_TRUE(seen.count(line)) << line;
        }
    }
}

TEST(Log, ConsoleGoesWhereTheSettingSays)
{
    struct Case {
        Console console;
        bool on_stdout;
        bool on_stderr;
    };
    const Case cases[] = {
        { .console = Console::Stdout, .on_stdout = true, .on_stderr = false },
        { .console = Console::Stderr, .on_stdout = false, .on_stderr = true },
        { .console = Console::None, .on_stdout = false, .on_stderr = false },
    };
    for (const auto& c : cases) {
        TempDir dir;
        InstalledLog installed;
        ASSERT_TRUE(init({ .directory = dir / "logs", .console = c.console }));
        {
            CapturedFd out(STDOUT_FILENO, dir / "stdout.txt");
            CapturedFd err(STDERR_FILENO, dir / "stderr.txt");
            info("zelvo_lib::app", "to the console");
            flush();
        }
        const std::string tail = "[zelvo_lib::app][INFO] to the console\n";
        // Only the tail is compared, because the stamp comes from the real clock.
        EXPECT_EQ(read_test_file(dir / "stdout.txt").ends_with(tail), c.on_stdout) << static_cast<int>(c.console);
        EXPECT_EQ(read_test_file(dir / "stderr.txt").ends_with(tail), c.on_stderr) << static_cast<int>(c.console);
        // The log file gets the record whatever the console setting.
        EXPECT_TRUE(read_test_file(dir / "logs" / "Zelvo.log").ends_with(tail));
    }
}

TEST(Log, FileThatCannotBeOpenedIsAnErrorAndTheConsoleStillWorks)
{
    TempDir dir;
    write_test_file(dir / "not-a-folder", "x");
    // A directory with the log file's name, so the folder exists but the file cannot be opened.
    std::filesystem::create_directories(dir / "logs" / "Zelvo.log");
    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::string expected_error;
    };
    const Case cases[] = {
        { "folder below a file", dir / "not-a-folder" / "logs",
            "Could not create the log folder " + (dir / "not-a-folder" / "logs").string() + ": Not a directory" },
        { "log file is a folder", dir / "logs",
            "Could not open the log file " + (dir / "logs" / "Zelvo.log").string() + ": Is a directory" },
    };
    for (const auto& c : cases) {
        InstalledLog installed;
        auto result = init({ .directory = c.folder, .console = Console::Stderr });
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), c.expected_error) << c.name;
        {
            CapturedFd err(STDERR_FILENO, dir / "stderr.txt");
            info("zelvo_lib::app", "still here");
            flush();
        }
        // After a failed `init`, records still reach the chosen console.
        EXPECT_TRUE(read_test_file(dir / "stderr.txt").ends_with("[zelvo_lib::app][INFO] still here\n")) << c.name;
    }
}

TEST(Log, RecordObserverSeesRawRecordsAtEnabledLevelsUntilRemoved)
{
    struct Seen {
        Level level;
        std::string target;
        std::string message;
    };
    std::vector<Seen> seen;
    // `set_record_observer` returns the observer it replaced; putting that back at the end removes
    // this one.
    auto previous = set_record_observer([&](Level level, std::string_view target, std::string_view message) {
        seen.push_back({ level, std::string(target), std::string(message) });
    });
    info("zelvo_lib::app", "two\nlines {}", 1);
    // Debug is not an enabled level here, so the observer never sees this record.
    debug("zelvo_lib::app", "never");
    error("zelvo_lib::browser_login", "failed");
    set_record_observer(std::move(previous));
    warn("zelvo_lib::app", "after removal");

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].level, Level::Info);
    EXPECT_EQ(seen[0].target, "zelvo_lib::app");
    // The observer sees the message as written, before the outputs escape it.
    EXPECT_EQ(seen[0].message, "two\nlines 1");
    EXPECT_EQ(seen[1].level, Level::Error);
    EXPECT_EQ(seen[1].target, "zelvo_lib::browser_login");
    EXPECT_EQ(seen[1].message, "failed");
}

} // namespace
} // namespace zelvo::log
