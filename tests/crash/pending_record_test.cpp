/*
 * Tests parse_pending_record on the line-based record the crash handler writes, and
 * read_pending_record on a missing file and a symbolic link. A record starts with the
 * "zelvo-crash-record 1" header and gives the signal, time, pc, frames and modules, then "end".
 * Parsing tolerates damage where it can, skipping bad or unknown lines.
 */
#include "crash/pending_record.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace zelvo::crash {
namespace {

TEST(PendingRecord, ParsesWhatTheHandlerWrites)
{
    // The line with an unknown keyword is skipped, so later versions can add lines. Module fields
    // come in the order of LoadedModule's fields: a base, a size, a 1 or 0 flag, an identifier
    // where "-" means empty, and a path that runs to the end of the line, spaces included.
    const std::string text = "zelvo-crash-record 1\n"
                             "signal 11\n"
                             "time 1714564800 250000000\n"
                             "pc 0x55e57ba97e2e\n"
                             "frame 0x55e57bab1a11\n"
                             "frame 0x55e57ba97e2e\n"
                             "frame 0x7f0b07c4524a\n"
                             "a-line-of-a-later-version 1 2 3\n"
                             "module 0x55e57ba87000 0x40d60 1 20af775f2cf673f4 /opt/Zelvo Desktop/zelvo-desktop\n"
                             "module 0x7f0b07c1e000 0x1e1f50 0 - /lib/x86_64-linux-gnu/libc.so.6\n"
                             "end\n";
    const auto crash = parse_pending_record(text);
    ASSERT_TRUE(crash.has_value());
    EXPECT_EQ(crash->signal_number, 11);
    ASSERT_TRUE(crash->time.has_value());
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::milliseconds>(crash->time->time_since_epoch()).count(), 1714564800250);
    // The pc line becomes faulting_address. It need not be among the frames, though here it also
    // appears as the second frame.
    EXPECT_EQ(crash->faulting_address, std::uintptr_t { 0x55e57ba97e2e });
    EXPECT_EQ(crash->frames, (std::vector<std::uintptr_t> { 0x55e57bab1a11, 0x55e57ba97e2e, 0x7f0b07c4524a }));
    ASSERT_EQ(crash->modules.size(), 2u);
    EXPECT_EQ(crash->modules[0],
        (LoadedModule { 0x55e57ba87000, 0x40d60, true, "20af775f2cf673f4", "/opt/Zelvo Desktop/zelvo-desktop" }));
    EXPECT_EQ(
        crash->modules[1], (LoadedModule { 0x7f0b07c1e000, 0x1e1f50, false, "", "/lib/x86_64-linux-gnu/libc.so.6" }));
}

TEST(PendingRecord, DamagedRecords)
{
    struct Case {
        const char* name;
        std::string text;
        bool parses;
        std::size_t frames;
    };
    // The header and a decimal signal are required. A missing "end" is tolerated, because the
    // dying process may stop mid-write. A frame needs a "0x" prefix followed by hex digits, so
    // "10", "0x" and "0xzz" are skipped, leaving one frame. Parsing stops at the first "end", so
    // the second record's two frames are not read.
    const Case cases[] = {
        { "empty", "", false, 0 },
        { "another file", "hello\nsignal 11\n", false, 0 },
        { "no signal", "zelvo-crash-record 1\nframe 0x1\nend\n", false, 0 },
        { "signal not a number", "zelvo-crash-record 1\nsignal eleven\nend\n", false, 0 },
        { "cut short by the dying process", "zelvo-crash-record 1\nsignal 6\nframe 0x10\nframe 0x2", true, 2 },
        { "bad frames skipped", "zelvo-crash-record 1\nsignal 6\nframe 10\nframe 0x\nframe 0xzz\nframe 0x20\nend\n",
            true, 1 },
        { "only the first record counts",
            "zelvo-crash-record 1\nsignal 6\nframe 0x1\nend\nzelvo-crash-record 1\nsignal 11\nframe 0x2\nframe "
            "0x3\nend\n",
            true, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto crash = parse_pending_record(c.text);
        ASSERT_EQ(crash.has_value(), c.parses);
        if (crash) {
            EXPECT_EQ(crash->frames.size(), c.frames);
        }
    }
}

TEST(PendingRecord, ReadingMissingFileAndSymbolicLink)
{
    test::TempDir dir;
    // A missing file reads as empty text rather than as an error, so "no record" is not treated as
    // a failure.
    const auto missing = read_pending_record(dir / "missing");
    ASSERT_TRUE(missing.has_value()) << missing.error().text();
    EXPECT_EQ(*missing, "");

    test::write_test_file(dir / "elsewhere", "zelvo-crash-record 1\nsignal 11\nend\n");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
    // The link fails even though its target reads fine directly, as the plain read below shows.
    EXPECT_FALSE(read_pending_record(dir / "link").has_value()) << "a symbolic link must not be followed";
    const auto plain = read_pending_record(dir / "elsewhere");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, "zelvo-crash-record 1\nsignal 11\nend\n");
}

} // namespace
} // namespace zelvo::crash
