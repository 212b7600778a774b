#pragma once
// The process-wide update flags, shared by the updater (their only writer) and every reader that must stop while
// an update is required.

#include <atomic>
#include <string_view>

namespace zelvo::updater {

// Both flags are sequentially consistent atomics, false at start, read without a lock from any thread.
//
// While `update_required` is set, every reader holds back: the command bridge refuses every command of every
// page with "Update Zelvo to continue" without running it, the quick-ask hot key opens nothing, showing the main
// window does nothing, the main web view refuses every navigation and the settings overlay does not open.
struct UpdateState {
    static constexpr std::string_view kStateName = "UpdateState";

    // A required update was found. Set once by the update check, never cleared in the life of the process.
    std::atomic<bool> update_required { false };
    // A check, an update prompt or an installation is under way: taken with try_begin_update() (an exchange whose
    // previous value says who won), released with end_update() by whoever won.
    std::atomic<bool> update_in_progress { false };

    bool is_update_required() const { return update_required.load(); }
    // Marks that a required update was found. Only the update check calls it.
    void require_update() { update_required.store(true); }
    // True for exactly one of any number of simultaneous callers, until end_update().
    bool try_begin_update() { return !update_in_progress.exchange(true); }
    // Wakes whoever waits on the flag (update_in_progress.wait(true)).
    void end_update()
    {
        update_in_progress.store(false);
        update_in_progress.notify_all();
    }
};

} // namespace zelvo::updater
