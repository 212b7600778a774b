#pragma once
// The schedules coordinator: one task per process that owns the per-account schedule store, follows the active
// account and answers requests sent with one-shot replies. Reached only through its handle.

#include "account/active_account.h"
#include "core/channel.h"
#include "core/json.h"
#include "core/oneshot.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/watch.h"
#include "shell/app.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace zelvo::schedules {

// Reads one account's "schedules.json" (its whole JSON value; a missing file is null). Holds its own clone of the
// application handle. Called on the blocking pool.
using ScheduleStoreLoader = std::function<Result<core::Json>(const account::AccountId& account)>;
ScheduleStoreLoader make_schedule_store_loader(shell::App app);

// One request to the coordinator and the one-shot on which it is answered.
struct CoordinatorRequest {
    std::string kind; // "connect", "replace", "run_now", "pending", "unsettled", "report_status", ...
    core::Json payload;
    core::OneshotSender<Result<core::Json>> reply;
};

inline constexpr std::size_t kRequestQueueCapacity = 64;
inline constexpr std::chrono::seconds kCoordinatorTick { 30 };

struct ScheduleCoordinatorHandle {
    static constexpr std::string_view kStateName = "ScheduleCoordinatorHandle";

    ScheduleCoordinatorHandle(core::ChannelSender<CoordinatorRequest> sender, account::AccountObserver observer)
        : requests(std::move(sender))
        , account(std::move(observer))
    {
    }

    // Set to true at exit: wakes every watcher and asks the coordinator task to end. Never set back.
    core::Watch<bool> stop { false };
    core::ChannelSender<CoordinatorRequest> requests;
    account::AccountObserver account;
};

// Creates the request queue, the stop signal and the account subscriptions, spawns the coordinator task on the
// run time and returns at once. Never fails. `ActiveAccount` must be registered.
std::shared_ptr<ScheduleCoordinatorHandle> start_schedule_coordinator(shell::App app, ScheduleStoreLoader loader);

// Sends one request and waits for its answer. Fails when the coordinator is gone.
core::Task<Result<core::Json>> request_coordinator(const shell::App& app, std::string kind, core::Json payload);

} // namespace zelvo::schedules
