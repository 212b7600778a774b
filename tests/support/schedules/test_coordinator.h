#pragma once
// A schedules coordinator handle whose request queue a test task reads in place of the coordinator: each request
// is recorded and answered as the test's script says (a response, a refusal, or no answer at all).
//
//     test::TestCoordinator coordinator([](const schedules::CoordinatorRequest&) -> test::CoordinatorAnswer {
//         return schedules::CoordinatorResponse(schedules::Permitted { { { "echo" }, true, false } });
//     });
//     auto permit = core::block_on(schedules::authorize_tool_call(coordinator.handle(), context, "echo"));

#include "schedules/coordinator.h"

#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace zelvo::test {

// The script drops the reply without answering.
struct DropReply { };

// An answer (the response, or a refusal as its error), or DropReply.
using CoordinatorAnswer = std::variant<Result<schedules::CoordinatorResponse>, DropReply>;

class TestCoordinator {
public:
    using Script = std::function<CoordinatorAnswer(const schedules::CoordinatorRequest& request)>;

    // Starts the reading task on the run time. It ends once every copy of the handle is gone.
    explicit TestCoordinator(Script script);

    // The handle, as the set-up routine would register it.
    const std::shared_ptr<schedules::ScheduleCoordinatorHandle>& handle() const { return m_handle; }

    // The requests read so far, in order. Thread-safe.
    std::vector<schedules::CoordinatorRequest> requests() const;

private:
    struct Shared; // the script and the record, shared with the reading task
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<schedules::ScheduleCoordinatorHandle> m_handle;
};

// A handle whose coordinator is gone: its queue's receiving end no longer exists.
std::shared_ptr<schedules::ScheduleCoordinatorHandle> gone_coordinator_handle();

} // namespace zelvo::test
