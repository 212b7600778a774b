#pragma once
// The queue of failed secret deletions: "pending_secret_deletes.json" in the pending-deletes folder (the
// configuration folder, handed over once by the set-up routine). A key in the queue is a withdrawn credential:
// a read of it deletes the file first and answers none, a later delete tries again, a later write takes it off.
// There is no sweep; each key is settled when it is next used.
//
// On disk: a JSON array of full keys, without duplicates, sorted by their bytes, in the pretty layout
//     [
//       "connector:a:x",
//       "connector:b:y"
//     ]
// with nothing after the "]". The file is written whole (a unique temporary file renamed over it, mode 0600)
// and deleted when the queue empties; a missing file is an empty queue. Reading accepts any JSON array of
// strings (white space around it, duplicates, any order); anything else is an error.
//
// Error texts:
//   "could not read pending secret deletes: <system's or JSON reader's text>"
//   "could not record pending secret delete: <text>"     writing a non-empty queue failed
//   "could not update pending secret deletes: <text>"    deleting the emptied queue's file failed
//   the system's text alone                              making the folder failed

#include "core/result.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zelvo::tools::auth {

inline constexpr std::string_view kPendingDeletesFileName = "pending_secret_deletes.json";

// Sets the pending-deletes folder for the rest of the process; a later call leaves the first value in place.
// Until it is set there is no queue: reads fail, failed deletions are reported instead of queued, writes leave
// the queue alone. Thread-safe.
void set_pending_deletes_dir(std::filesystem::path dir);

// The queue file, or none while the folder is unset.
std::optional<std::filesystem::path> pending_deletes_path();

// The one lock of the queue: held for each look into it and for each read, change and write of its file,
// never during a secret-file operation or a data-protection call, and never taken twice by one holder.
std::mutex& pending_deletes_lock();

// Call with pending_deletes_lock held.
Result<std::set<std::string>> read_pending_deletes(const std::filesystem::path& path);
Result<void> write_pending_deletes(const std::filesystem::path& path, const std::set<std::string>& keys);

// Takes a key off the queue (rewriting the file only when the key was in it). Takes pending_deletes_lock itself.
Result<void> forget_pending_delete(const std::filesystem::path& path, std::string_view full_key);

} // namespace zelvo::tools::auth
