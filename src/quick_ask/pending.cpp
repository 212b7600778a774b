/*
 * Implements PendingQuickAsk, where every operation runs as one lambda under the Guarded lock on
 * the single optional question. take checks expiry before the nonce, so an expired question is
 * dropped whatever nonce is offered, and a match moves the query out and empties the slot, so it
 * is handed out once.
 */
#include "quick_ask/pending.h"

#include <utility>

namespace zelvo::quick_ask {

namespace {

bool same_bytes(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // XOR-OR over every byte, so only a length mismatch returns early.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

void PendingQuickAsk::store(PendingQuestion question)
{
    m_pending.with([&](std::optional<PendingQuestion>& pending) { pending = std::move(question); });
}

void PendingQuickAsk::clear()
{
    m_pending.with([](std::optional<PendingQuestion>& pending) { pending.reset(); });
}

std::optional<std::string> PendingQuickAsk::take(std::string_view nonce, std::chrono::steady_clock::time_point now)
{
    return m_pending.with([&](std::optional<PendingQuestion>& pending) -> std::optional<std::string> {
        if (!pending)
            return std::nullopt;
        const auto stored_at = pending->stored_at;
        const auto elapsed = now > stored_at ? now - stored_at : std::chrono::steady_clock::duration::zero();
        // Example: stored at 10 s, now 71 s gives 61 s, more than 60 s, so it is dropped.
        if (elapsed > kPendingLifetime) {
            pending.reset();
            return std::nullopt;
        }
        // A wrong nonce leaves the question pending for the right one.
        if (!same_bytes(nonce, pending->nonce))
            return std::nullopt;
        std::optional<std::string> question(std::move(pending->query));
        pending.reset();
        return question;
    });
}

std::optional<PendingQuestion> PendingQuickAsk::peek() const
{
    return m_pending.with([](const std::optional<PendingQuestion>& pending) { return pending; });
}

void clear_pending_quick_ask(const shell::App& app)
{
    auto state = app.try_state<PendingQuickAsk>();
    if (!state)
        return;
    state->clear();
}

} // namespace zelvo::quick_ask
