#pragma once
// The question handed from the quick-ask window to the main window (managed state). Never written to disk.

#include "shell/app.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::quick_ask {

// A pending question is valid for this long after it was stored.
inline constexpr std::chrono::seconds kPendingLifetime { 60 };

struct PendingQuestion {
    std::string nonce;   // 22 characters: 16 random bytes, URL-safe base64 without padding
    std::string query;   // trimmed, never empty
    std::chrono::steady_clock::time_point stored_at;
};

struct PendingQuickAsk {
    static constexpr std::string_view kStateName = "PendingQuickAsk";

    std::mutex mutex;
    std::optional<PendingQuestion> pending;
};

// Drops the pending question, if any. Any thread; a no-op while PendingQuickAsk is not registered.
void clear_pending_quick_ask(const shell::App& app);

} // namespace zelvo::quick_ask
