#pragma once
// Waiting on an injected clock: a task sleeps on a Clock& (core/clock.h), so a test moves a FakeClock past the
// deadline instead of sleeping, and the product waits on the system clock's timers.
//
//     auto [tx, rx] = make_oneshot<Decision>();
//     auto first = co_await (rx.recv() || core::sleep_for(clock, 120s));   // awaitable_operators
//     if (first.index() == 1) { /* the deadline came first: deny */ }
//
// Both forms end with an ordinary success once the clock's monotonic reading has reached the deadline, and with
// a Cancelled error when the awaiting task is cancelled first (with_timeout, the losing branch of ||, any Asio
// cancellation): the clock's alarm is then withdrawn, so nothing of the sleep stays behind. Unlike the plain
// sleep_for of core/runtime.h they never throw for a cancellation. Nothing starts before the returned task is
// awaited (a dropped task never waited), and the deadline of sleep_for is taken when the wait starts.
// The clock must outlive the wait; a FakeClock destroyed first ends its pending sleeps with Cancelled.
// The task resumes on its own executor, never inside the clock's call (FakeClock::advance returns first or
// concurrently).

#include "core/clock.h"
#include "core/runtime.h"

#include <chrono>

namespace zelvo::core {

Task<Result<void>> sleep_for(const Clock& clock, std::chrono::steady_clock::duration duration);
Task<Result<void>> sleep_until(const Clock& clock, std::chrono::steady_clock::time_point deadline);

} // namespace zelvo::core
