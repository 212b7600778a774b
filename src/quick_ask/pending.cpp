#include "quick_ask/pending.h"

namespace zelvo::quick_ask {

void clear_pending_quick_ask(const shell::App& app)
{
    auto state = app.try_state<PendingQuickAsk>();
    if (!state)
        return;
    std::lock_guard lock(state->mutex);
    state->pending.reset();
}

} // namespace zelvo::quick_ask
