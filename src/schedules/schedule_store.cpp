#include "schedules/schedule_store.h"

#include "core/files.h"
#include "core/json_read.h"
#include "core/uuid.h"
#include "schedules/compile.h"
#include "schedules/occurrences.h"

namespace zelvo::schedules {

namespace {

// Runs are never pruned, so the file grows with every run ever made (a few hundred bytes each): its read bound
// is far above the configuration files' one.
constexpr std::uint64_t kMaxStoreBytes = 256 * 1024 * 1024;
constexpr std::string_view kTemporaryPrefix = ".schedules-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;

// An object of one member per map entry, in the map's (byte) order. The members are appended to the object's
// member list directly: the keys are unique already, and operator[] would search the list for each key, which
// is quadratic in the number of runs. Sorting the whole document instead would also reorder the fixed records.
template <typename Map, typename Write> core::Json map_to_json(const Map& map, Write write)
{
    core::Json object = core::Json::object();
    auto& members = static_cast<core::Json::object_t::Container&>(object.get_ref<core::Json::object_t&>());
    members.reserve(map.size());
    for (const auto& [key, value] : map)
        members.emplace_back(key, write(value));
    return object;
}

core::Json snapshot_to_json(const Snapshot& snapshot)
{
    core::Json out = core::Json::object();
    out["version"] = snapshot.version;
    out["schedules"] = map_to_json(snapshot.schedules, schedule_entry_to_json);
    out["runs"] = map_to_json(snapshot.runs, queued_run_to_json);
    return out;
}

template <typename Read>
auto read_map(const core::Json& object, std::string_view name, Read read)
    -> Result<std::map<std::string, core::ReadValue<Read>>>
{
    const core::Json* member = core::find_member(object, name);
    if (!member)
        return fail(Error(ErrorKind::Json, "missing member `" + std::string(name) + "`"));
    if (!member->is_object())
        return fail(core::json_type_error("an object", *member).with_context("member `" + std::string(name) + "`"));
    std::map<std::string, core::ReadValue<Read>> out;
    for (const auto& [key, value] : member->items()) {
        auto item = read(value);
        if (!item)
            return fail(
                std::move(item).error().with_context("member `" + std::string(name) + "`: member `" + key + "`"));
        out.emplace(key, std::move(*item));
    }
    return out;
}

ScheduleResult<Snapshot> snapshot_from_text(std::string_view text)
{
    auto json = core::parse_strict_json(text);
    if (!json)
        return fail(ScheduleError::storage_json(json.error().text()));
    const core::Json* version = core::find_member(*json, "version");
    if (!json->is_object() || !version || !version->is_number_unsigned())
        return fail(ScheduleError::invalid_storage(kMissingVersion));
    if (version->get<std::uint64_t>() != kStoreVersion)
        return fail(ScheduleError::unsupported_version(version->get<std::uint64_t>()));

    Snapshot snapshot;
    auto schedules = read_map(*json, "schedules", schedule_entry_from_json);
    if (!schedules)
        return fail(ScheduleError::storage_json(schedules.error().text()));
    auto runs = read_map(*json, "runs", queued_run_from_json);
    if (!runs)
        return fail(ScheduleError::storage_json(runs.error().text()));
    snapshot.schedules = std::move(*schedules);
    snapshot.runs = std::move(*runs);
    return snapshot;
}

// What `schedules` derive, reusing what `before` (a store's schedules and their derived timings) holds for an
// entry of the same key: its compiled timing while the id and timing are unchanged, and its next firing while the
// enabled flag and the mark are unchanged as well. Everything else is compiled and calculated afresh.
DerivedMap derive(const ScheduleMap& schedules, const ScheduleMap& before, const DerivedMap& before_derived)
{
    DerivedMap out;
    for (const auto& [key, entry] : schedules) {
        auto old = before.find(key);
        auto old_derived = before_derived.find(key);
        bool known = old != before.end() && old_derived != before_derived.end();
        const Schedule& schedule = entry.schedule;
        bool same_timing
            = known && old->second.schedule.id == schedule.id && old->second.schedule.timing == schedule.timing;
        auto timing = same_timing ? old_derived->second.timing : compile_timing(schedule);
        bool same_fire = same_timing && old->second.schedule.enabled == schedule.enabled
            && old->second.checked_through == entry.checked_through;
        auto fire = same_fire ? old_derived->second.next_fire : next_fire(entry, timing);
        out.emplace_hint(out.end(), key, DerivedTiming { std::move(timing), std::move(fire) });
    }
    return out;
}

ScheduleResult<std::optional<Instant>> earliest_fire(const DerivedMap& derived)
{
    std::optional<Instant> earliest;
    for (const auto& [id, timing] : derived) {
        if (!timing.next_fire)
            return fail(timing.next_fire.error());
        const auto& candidate = *timing.next_fire;
        if (candidate && (!earliest || *candidate < *earliest))
            earliest = candidate;
    }
    return earliest;
}

// The invariants that every operation keeps and loading enforces, in the order of the checks.
ScheduleResult<void> check_invariants(const Snapshot& snapshot, const DerivedMap& derived)
{
    for (const auto& [key, entry] : snapshot.schedules) {
        if (const auto& timing = derived.at(key).timing; !timing)
            return fail(timing.error());
        if (key != entry.schedule.id)
            return fail(ScheduleError::invalid_storage(kScheduleKeyMismatch));
    }
    for (const auto& [key, run] : snapshot.runs) {
        const auto& occurrence = run.occurrence;
        if (key != run.run_id
            || key != make_run_id(occurrence.schedule_id, occurrence.timing_revision, occurrence.scheduled_for))
            return fail(ScheduleError::invalid_storage(kRunIdentityMismatch));
        if (run.status == RunStatus::Pending) {
            auto schedule = snapshot.schedules.find(occurrence.schedule_id);
            if (schedule == snapshot.schedules.end() || !schedule->second.schedule.enabled
                || schedule->second.schedule.timing_revision != occurrence.timing_revision)
                return fail(ScheduleError::invalid_storage(kPendingRunWithoutSchedule));
        }
    }
    return {};
}

} // namespace

ScheduleStore::ScheduleStore(std::filesystem::path path, Snapshot state, DerivedMap derived)
    : m_path(std::move(path))
    , m_state(std::move(state))
{
    set_derived(std::move(derived));
}

void ScheduleStore::set_derived(DerivedMap derived)
{
    m_next_wakeup = earliest_fire(derived);
    m_derived = std::move(derived);
}

ScheduleStore ScheduleStore::empty(std::filesystem::path path)
{
    return ScheduleStore(std::move(path), Snapshot {}, DerivedMap {});
}

std::string snapshot_text(const Snapshot& snapshot)
{
    // Every text in a snapshot came through the strict JSON reader or the program itself, so it is UTF-8.
    return core::to_pretty_json(snapshot_to_json(snapshot)).value_or(std::string {});
}

ScheduleResult<void> commit_snapshot(ScheduleStore& store, Snapshot snapshot)
{
    if (snapshot == store.m_state)
        return {};
    // Derived before the write, so that nothing can fail between the write and taking the new state.
    std::optional<DerivedMap> derived;
    if (snapshot.schedules != store.m_state.schedules)
        derived = derive(snapshot.schedules, store.m_state.schedules, store.m_derived);
    auto text = core::to_pretty_json(snapshot_to_json(snapshot));
    if (!text)
        return fail(ScheduleError::storage_json(text.error().text()));
    std::filesystem::path folder = store.m_path.parent_path();
    if (folder.empty())
        return fail(ScheduleError::storage_io("account file has no parent directory"));
    if (auto made = core::create_directories(folder); !made)
        return fail(ScheduleError::storage_io(made.error().text()));
    auto uuid = core::uuid_v4();
    if (!uuid)
        return fail(ScheduleError::storage_io(uuid.error().text()));
    if (auto written = core::write_file_atomically_via(
            store.m_path, std::string(kTemporaryPrefix) + *uuid + std::string(kTemporarySuffix), *text);
        !written)
        return fail(ScheduleError::storage_io(written.error().text()));
    store.m_state = std::move(snapshot);
    if (derived)
        store.set_derived(std::move(*derived));
    return {};
}

bool is_schedule_store_temporary(std::string_view name)
{
    return name.size() == kTemporaryPrefix.size() + kUuidLength + kTemporarySuffix.size()
        && name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix)
        && core::is_uuid_text(name.substr(kTemporaryPrefix.size(), kUuidLength));
}

ScheduleResult<ScheduleStore> load_schedule_store(const std::filesystem::path& path)
{
    auto bytes = core::read_file_if_exists(path, kMaxStoreBytes);
    if (!bytes)
        return fail(ScheduleError::storage_io(bytes.error().text()));
    if (!*bytes)
        return ScheduleStore::empty(path);
    auto snapshot = TRY(snapshot_from_text(**bytes));
    auto derived = derive(snapshot.schedules, {}, {});
    TRY(check_invariants(snapshot, derived));
    return ScheduleStore(path, std::move(snapshot), std::move(derived));
}

Result<ScheduleStore*> ensure_account_store(
    ScheduleStoreSlot& slot, const account::AccountId& account, const ScheduleStoreLoader& loader)
{
    if (slot.account && *slot.account == account && slot.store)
        return &*slot.store;
    slot.account.reset();
    slot.store.reset();
    auto store = TRY(loader(account));
    slot.store.emplace(std::move(store));
    slot.account = account;
    return &*slot.store;
}

} // namespace zelvo::schedules
