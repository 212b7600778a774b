#pragma once
// The question handed from the quick-ask window to the main window (managed state). Never written to disk.

#include "core/guarded.h"
#include "shell/app.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::quick_ask {

// A pending question is valid for this long after it was stored.
inline constexpr std::chrono::seconds kPendingLifetime { 60 };

struct PendingQuestion {
    std::string nonce; // 22 characters: 16 random bytes, URL-safe base64 without padding
    std::string query; // trimmed, never empty
    std::chrono::steady_clock::time_point stored_at;
};

// At most one question. Thread-safe: each operation is one short locked step that copies in or out.
class PendingQuickAsk {
public:
    static constexpr std::string_view kStateName = "PendingQuickAsk";

    // Stores `question`, replacing a pending one.
    void store(PendingQuestion question);

    // Drops the pending question, if any.
    void clear();

    // Redeems `nonce` at the monotonic instant `now`:
    //  - no pending question: none;
    //  - stored more than kPendingLifetime before `now` (a `now` earlier than the stored instant counts as no
    //    time passed): the question is dropped; none, whatever the nonce;
    //  - the nonce matches (same length and bytes, compared without an early exit): the question is taken and
    //    returned once;
    //  - otherwise none, and the question stays pending.
    std::optional<std::string> take(std::string_view nonce, std::chrono::steady_clock::time_point now);

    // A copy of the pending question, leaving it in place.
    std::optional<PendingQuestion> peek() const;

private:
    core::Guarded<std::optional<PendingQuestion>> m_pending;
};

// Drops the pending question, if any. Any thread; a no-op while PendingQuickAsk is not registered.
void clear_pending_quick_ask(const shell::App& app);

} // namespace zelvo::quick_ask
