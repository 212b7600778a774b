#pragma once
// The IANA time zones that schedules name, from the system's tz database (/usr/share/zoneinfo).
//
// A name is accepted only when the database lists it as a zone or a link in its own index (tzdata.zi), spelled
// exactly: so "posix/Europe/Zurich", "right/UTC", "localtime" and "posixrules" are refused although files of
// those names exist. A zone's rules come from its compiled file; instants after the file's last transition
// follow the rule text at the end of the file, so daylight-saving time keeps its yearly rhythm after 2037. A
// closing rule the date library cannot read (transition times below zero, as Greenland's zones have) is logged
// and left out: such a zone keeps the offset of its last transition after it.
//
// Zones are loaded once and live until the process ends; find_time_zone and every TimeZone operation are
// safe from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <date/tz.h>

namespace Posix {
class time_zone;
}

namespace zelvo::schedules {

class TimeZone {
public:
    TimeZone(std::string name, const date::time_zone* zone, std::unique_ptr<Posix::time_zone> rule);
    ~TimeZone();
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

    const std::string& name() const { return m_name; }

    // The wall-clock time of a UTC second in this zone.
    date::local_seconds to_local(std::chrono::sys_seconds time) const;
    // What a wall-clock second is in this zone: unique, in a gap (nonexistent; `second` starts at the gap's end)
    // or repeated (ambiguous; `first` is the earlier period).
    date::local_info local_info(date::local_seconds time) const;

private:
    std::string m_name;
    const date::time_zone* m_zone;
    std::unique_ptr<Posix::time_zone> m_rule; // the file's closing rule; null when it has none or it did not parse
    std::chrono::sys_seconds m_rule_from {}; // the file's last transition: m_rule applies from here on
};

// The zone of an exact database name, or nullptr when the database does not list it (or it cannot be loaded).
const TimeZone* find_time_zone(std::string_view name);

} // namespace zelvo::schedules
