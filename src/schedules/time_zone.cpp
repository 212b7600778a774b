#include "schedules/time_zone.h"

#include "schedules/time_zone_library.h"

#include "core/files.h"
#include "core/log.h"

#include <map>
#include <mutex>
#include <set>

#include <date/tz.h>
// ptz.h predates C++20's std::chrono::hh_mm_ss: one of its functions opens both namespaces and names hh_mm_ss,
// which is then ambiguous. Its uses are routed to date's own template under a name that only date has.
namespace date {
template <class Duration> using zv_ptz_hh_mm_ss = hh_mm_ss<Duration>;
}
#define hh_mm_ss zv_ptz_hh_mm_ss
#include <date/ptz.h>
#undef hh_mm_ss

namespace zelvo::schedules {

namespace {

namespace chr = std::chrono;

constexpr std::string_view kTimeZoneLogTarget = "zelvo_lib::schedules";

// Where Debian's tzdata puts the compiled zones and the database's index; the date library reads the same folder.
constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

// The names of the Zone and Link lines of tzdata.zi ("Z NAME ..." and "L TARGET NAME"). Empty when the index
// cannot be read: then no zone is known.
std::set<std::string, std::less<>> read_zone_names()
{
    std::set<std::string, std::less<>> names;
    auto text = core::read_file(std::filesystem::path(kZoneInfoDir) / "tzdata.zi");
    if (!text) {
        log::warn(kTimeZoneLogTarget, "the time zone index cannot be read: {}", text.error().text());
        return names;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        bool zone = line.starts_with("Z ");
        bool link = line.starts_with("L ");
        if (!zone && !link)
            continue;
        line.remove_prefix(2);
        if (link) {
            auto space = line.find(' ');
            if (space == std::string_view::npos)
                continue;
            line.remove_prefix(space + 1);
        }
        names.emplace(line.substr(0, line.find(' ')));
    }
    return names;
}

// The rule text that closes a compiled zone file of version 2 or later ("\n<rule>\n" at its very end), or
// empty.
std::string closing_rule(std::string_view name)
{
    auto bytes = core::read_file(std::filesystem::path(kZoneInfoDir) / std::string(name), 1024 * 1024);
    if (!bytes || bytes->size() < 6 || !bytes->starts_with("TZif") || (*bytes)[4] < '2' || bytes->back() != '\n')
        return {};
    auto start = bytes->rfind('\n', bytes->size() - 2);
    if (start == std::string::npos)
        return {};
    return bytes->substr(start + 1, bytes->size() - start - 2);
}

std::unique_ptr<TimeZone> load_zone(std::string_view name)
{
    if (auto loaded = load_time_zone_library(); !loaded) {
        log::warn(kTimeZoneLogTarget, "time zone {} cannot be loaded: {}", name, loaded.error().text());
        return nullptr;
    }
    try {
        const date::time_zone* zone = date::locate_zone(name);
        // Loads the compiled file now, where a failure can still be caught, rather than inside a calculation.
        (void)zone->get_info(chr::sys_seconds {});
        std::unique_ptr<Posix::time_zone> rule;
        if (auto text = closing_rule(name); !text.empty()) {
            try {
                rule = std::make_unique<Posix::time_zone>(text);
            } catch (const std::exception& error) {
                // The library's message spans lines (the rule and a marker under it): its first line is enough.
                std::string_view what = error.what();
                log::warn(kTimeZoneLogTarget, "time zone {}: its closing rule is not used: {}", name,
                    what.substr(0, what.find('\n')));
            }
        }
        return std::make_unique<TimeZone>(std::string(name), zone, std::move(rule));
    } catch (const std::exception& error) {
        log::warn(kTimeZoneLogTarget, "time zone {} cannot be loaded: {}", name, error.what());
        return nullptr;
    }
}

struct ZoneCache {
    std::mutex mutex;
    std::set<std::string, std::less<>> names = read_zone_names();
    std::map<std::string, std::unique_ptr<TimeZone>, std::less<>> zones;
};

} // namespace

TimeZone::TimeZone(std::string name, const date::time_zone* zone, std::unique_ptr<Posix::time_zone> rule)
    : m_name(std::move(name))
    , m_zone(zone)
    , m_rule(std::move(rule))
{
    if (m_rule) {
        // The period that runs to the end of time begins at the file's last transition.
        auto last = m_zone->get_info(chr::sys_days { chr::year { 9999 } / 1 / 1 });
        m_rule_from = last.begin;
    }
}

TimeZone::~TimeZone() = default;

date::local_seconds TimeZone::to_local(chr::sys_seconds time) const
{
    if (m_rule && time >= m_rule_from)
        return date::local_seconds { (time + m_rule->get_info(time).offset).time_since_epoch() };
    return date::local_seconds { (time + m_zone->get_info(time).offset).time_since_epoch() };
}

date::local_info TimeZone::local_info(date::local_seconds time) const
{
    // A day after the last transition (in any offset) the closing rule alone decides; before, the file's table.
    if (m_rule && time >= date::local_seconds { (m_rule_from + chr::hours { 48 }).time_since_epoch() })
        return m_rule->get_info(time);
    return m_zone->get_info(time);
}

const TimeZone* find_time_zone(std::string_view name)
{
    static ZoneCache cache;
    std::lock_guard lock(cache.mutex);
    if (!cache.names.contains(name))
        return nullptr;
    auto found = cache.zones.find(name);
    if (found == cache.zones.end())
        found = cache.zones.emplace(std::string(name), load_zone(name)).first;
    return found->second.get();
}

} // namespace zelvo::schedules
