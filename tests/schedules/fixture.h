#pragma once
// Small helpers of the schedule tests: instants from text, schedules in one line, and a store in a real
// temporary folder.

#include "schedules/instant.h"
#include "schedules/schedule.h"
#include "schedules/schedule_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zelvo::schedules::test {

inline Instant at(std::string_view text)
{
    auto instant = parse_instant(text);
    EXPECT_TRUE(instant) << text;
    return instant.value_or(Instant {});
}

inline Schedule daily(std::string id, std::string time, std::string zone, std::uint64_t revision = 1,
    MissedRunPolicy policy = MissedRunPolicy::CatchUp, bool enabled = true)
{
    return Schedule { std::move(id), revision, enabled, DailyTiming { std::move(time), std::move(zone) }, policy };
}

inline Schedule with_timing(Schedule schedule, Timing timing)
{
    schedule.timing = std::move(timing);
    return schedule;
}

// The inode of a file, or 0 when there is none: a commit replaces the file by a rename, so a changed inode
// is a write.
inline ino_t inode_of(const std::filesystem::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// An empty store whose file would be <temp>/account/schedules.json (the folder does not exist yet).
inline ScheduleStore empty_store(const zelvo::test::TempDir& dir)
{
    return ScheduleStore::empty(dir / "account" / "schedules.json");
}

} // namespace zelvo::schedules::test
