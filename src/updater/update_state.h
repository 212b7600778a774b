#pragma once
// The updater's managed state, shared with the command dispatcher.

#include <atomic>
#include <string_view>

namespace zelvo::updater {

// Both flags are plain atomics read without a lock from any thread. Once `update_required` is set, every page
// command is refused until it is cleared; the updater is its only writer.
struct UpdateState {
    static constexpr std::string_view kStateName = "UpdateState";

    // A newer build is mandatory: the program refuses to serve commands until it has been updated.
    std::atomic<bool> update_required { false };
    // The update check of this process has begun (it runs at most once).
    std::atomic<bool> check_started { false };
};

} // namespace zelvo::updater
