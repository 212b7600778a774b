#pragma once
// One account's schedules and runs, and their file "schedules.json" in the account's folder.
//
// The in-memory store is the truth once loaded; the file follows it at each commit. Every change is built on
// copies and handed to commit_snapshot, which writes the file whole (a temporary file ".schedules-<uuid>.tmp"
// created exclusively, written, flushed, renamed over the file, then the folder flushed) and only then takes
// the copies as the store's state: a failed write leaves the file and memory as they were.
//
// Beside its state the store keeps what it derives from each schedule: the compiled timing and the first instant
// after the schedule's mark at which it fires, and the earliest of those. They are made when the store is loaded
// and, at each commit that changes the schedules, again for the schedules added or changed (dropped with the
// schedules removed), so that the coordinator's requests never recompile every timing.
//
// Threads: a store has no lock. Its owner (the coordinator's jobs, one at a time) runs one operation at a time.

#include "account/account_id.h"
#include "core/json.h"
#include "core/result.h"
#include "schedules/compile.h"
#include "schedules/instant.h"
#include "schedules/schedule.h"
#include "schedules/schedule_error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::schedules {

inline constexpr std::uint64_t kStoreVersion = 1;
inline constexpr std::string_view kStoreFileName = "schedules.json";

// Both maps are ordered by their keys as byte strings (std::string compares bytes as unsigned char).
using ScheduleMap = std::map<std::string, ScheduleEntry>;
using RunMap = std::map<std::string, QueuedRun>;

// Whether `name` has the form of commit_snapshot's temporary files: ".schedules-", a UUID in its 36-character
// lower-case form, ".tmp". The start-up sweep of interrupted writes recognises them by it.
bool is_schedule_store_temporary(std::string_view name);

// The file's content, and what commit_snapshot is given.
struct Snapshot {
    std::uint64_t version { kStoreVersion };
    ScheduleMap schedules;
    RunMap runs;
    bool operator==(const Snapshot&) const = default;
};

// What the store derives from one schedule. `timing` is compile_timing's result (a schedule committed unchecked
// keeps its failure); `next_fire` is the first instant after checked_through at which the schedule fires: none
// when it is disabled or a "once" instant is not after the mark; the timing's failure, or the calculation's.
struct DerivedTiming {
    ScheduleResult<CompiledTiming> timing;
    ScheduleResult<std::optional<Instant>> next_fire;
};
using DerivedMap = std::map<std::string, DerivedTiming>;

class ScheduleStore {
public:
    // An empty store (version 1, no schedules, no runs) bound to `path`; nothing is written.
    static ScheduleStore empty(std::filesystem::path path);

    const std::filesystem::path& path() const { return m_path; }
    const Snapshot& state() const { return m_state; }
    const ScheduleMap& schedules() const { return m_state.schedules; }
    const RunMap& runs() const { return m_state.runs; }
    std::uint64_t version() const { return m_state.version; }

    // By schedule id: exactly the keys of schedules().
    const DerivedMap& derived() const { return m_derived; }
    // The earliest next_fire of the schedules in key order; the first failure met in that order wins.
    const ScheduleResult<std::optional<Instant>>& next_wakeup() const { return m_next_wakeup; }

private:
    ScheduleStore(std::filesystem::path path, Snapshot state, DerivedMap derived);

    void set_derived(DerivedMap derived);

    friend ScheduleResult<void> commit_snapshot(ScheduleStore& store, Snapshot snapshot);
    friend ScheduleResult<ScheduleStore> load_schedule_store(const std::filesystem::path& path);

    std::filesystem::path m_path;
    Snapshot m_state;
    DerivedMap m_derived;
    ScheduleResult<std::optional<Instant>> m_next_wakeup;
};

// Makes `snapshot` the store's state. Equal to the state in every field: nothing is written. Otherwise the
// folder (and its missing parents) is created and the file written whole; any failure is "schedule storage I/O
// failed: {}" with the system's text, leaves the store as it was and removes the temporary file.
ScheduleResult<void> commit_snapshot(ScheduleStore& store, Snapshot snapshot);

// The file form: pretty-printed, "version", "schedules" (id -> entry) and "runs" (run id -> run), members of
// the two maps in byte order of their keys.
std::string snapshot_text(const Snapshot& snapshot);

// Reads the file at `path` and checks every invariant of the stored schedules and runs; a missing file is an
// empty store. Failures, each ending the load: "schedule storage I/O failed: {}", "invalid schedule storage
// JSON: {}", "invalid schedule storage: missing version", "unsupported schedule storage version: {}", the
// validation texts of compile_timing, and "invalid schedule storage: " with "schedule key mismatch", "run
// identity mismatch" or "pending run has no active matching schedule". A bad file is reported, never repaired.
ScheduleResult<ScheduleStore> load_schedule_store(const std::filesystem::path& path);

// Loads one account's store; set up once over the application and handed to the coordinator. Called on the
// blocking pool. The error is the text of the account folder's look-up or of load_schedule_store.
using ScheduleStoreLoader = std::function<Result<ScheduleStore>(const account::AccountId& account)>;

// The coordinator's one loaded store and the account it belongs to.
struct ScheduleStoreSlot {
    std::optional<account::AccountId> account;
    std::optional<ScheduleStore> store;
};

// The store of `account`: the slot's own when it holds that account (the file is not read again); otherwise
// the slot is emptied, the loader called and, on success, the slot filled. On failure the loader's text is
// returned and the slot stays empty.
Result<ScheduleStore*> ensure_account_store(
    ScheduleStoreSlot& slot, const account::AccountId& account, const ScheduleStoreLoader& loader);

} // namespace zelvo::schedules
