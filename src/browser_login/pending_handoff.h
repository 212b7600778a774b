#pragma once
// The browser sign-in that is under way: what the deep-link callback needs to finish it and hand the session
// to the web application.

#include "core/secret_bytes.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::shell {
class App;
}

namespace zelvo::browser_login {

// One pending hand-off. Only in memory, never written anywhere.
//   selector  the fork's selector as the reservation returned it: 1 to 256 bytes of 0x21..0x7E
//   key       32 random bytes made for this sign-in; it reaches the browser inside the one-time payload and
//             the web application in the hand-off URL's fragment, and is never logged
//   state     22 characters of unpadded URL-safe base64 (16 random bytes); the sign-in deep link must carry it
struct PendingFork {
    std::string selector;
    core::SecretBytes key;
    std::string state;
};

// An independent copy (the key is copied into a new SecretBytes).
PendingFork copy_fork(const PendingFork& fork);

// What take_matching found.
enum class StateMatch {
    NothingPending,
    OtherState, // a fork is pending for another state; it stays pending
    Matched, // the fork was taken out
};

// Managed state: at most one pending hand-off, behind a mutex held only to store, copy, compare, take or drop
// it (never across I/O). Storing a new fork drops the one before it. Thread-safe.
// There is no poisoned state: every operation under the lock either completes or, when a copy cannot allocate,
// throws before it has changed anything.
class PendingHandoff {
public:
    static constexpr std::string_view kStateName = "PendingHandoff";

    // Replaces whatever was pending.
    void set(PendingFork fork);
    // Takes the pending hand-off out (none afterwards).
    std::optional<PendingFork> take();
    // A copy of the pending hand-off; it stays pending.
    std::optional<PendingFork> copy() const;
    // Takes the pending hand-off out only when its state equals `state` (same length and bytes, compared in
    // time that does not depend on where they differ); otherwise leaves it in place.
    StateMatch take_matching(std::string_view state, std::optional<PendingFork>& taken);
    bool is_pending() const;
    // Drops the pending hand-off, if any; its key is zeroed as it goes.
    void clear();

private:
    mutable std::mutex m_mutex;
    std::optional<PendingFork> m_pending;
};

// Drops the pending hand-off of the application, if PendingHandoff is registered and one is pending. Called
// when another account becomes active and when a new browser sign-in starts. Never fails; safe from any thread.
void clear_pending_handoff(const shell::App& app);

} // namespace zelvo::browser_login
