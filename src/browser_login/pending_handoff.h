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

// One pending hand-off. `key` is the 32-byte key of the exchange; it never leaves the process.
struct PendingFork {
    std::string selector;
    core::SecretBytes key;
    std::string state;
};

// Managed state: at most one pending hand-off, behind a mutex held only to replace, take or drop it.
// Thread-safe.
class PendingHandoff {
public:
    static constexpr std::string_view kStateName = "PendingHandoff";

    // Replaces whatever was pending.
    void set(PendingFork fork);
    // Takes the pending hand-off out (none afterwards).
    std::optional<PendingFork> take();
    bool is_pending() const;
    // Drops the pending hand-off, if any; its key is zeroed as it goes.
    void clear();

private:
    mutable std::mutex m_mutex;
    std::optional<PendingFork> m_pending;
};

// Drops the pending hand-off of the application, if PendingHandoff is registered and one is pending. Called
// when another account becomes active: a sign-in started for the earlier state must not complete into it.
// Never fails; safe from any thread.
void clear_pending_handoff(const shell::App& app);

} // namespace zelvo::browser_login
