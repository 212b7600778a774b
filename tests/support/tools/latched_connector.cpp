/*
 * Implements the test latch and a connector whose setup connect and session open pass a latch
 * before answering. A latch keeps its open state in a Watch that each passing task subscribes to.
 * It counts arrivals under a mutex and wakes test threads blocked in wait_arrivals. Setup and
 * Session keep a reference to the owning connector, raise its atomic counters, and read the
 * answers it stores under its mutex.
 */
#include "support/tools/latched_connector.h"

namespace zelvo::test {

Latch::Latch(bool open)
    : m_open(open)
{
}

core::Task<Result<void>> Latch::pass()
{
    auto observer = m_open.subscribe();
    {
        std::lock_guard lock(m_mutex);
        // Every pass counts as an arrival, even when the latch is already open.
        ++m_arrivals;
    }
    m_arrived.notify_all();
    // borrow_and_update reads the current value and marks it seen, so changed() waits only for
    // later sets; the loop checks again because a later set may close the latch again.
    while (!observer.borrow_and_update()) {
        auto changed = co_await observer.changed();
        // A failed wait, as when the task is cancelled, is passed back unchanged.
        if (!changed)
            co_return changed;
    }
    co_return Result<void> {};
}

bool Latch::wait_arrivals(int count)
{
    std::unique_lock lock(m_mutex);
    // Arrivals counted before the call also satisfy the predicate; the result is false after one
    // minute.
    return m_arrived.wait_for(lock, std::chrono::minutes(1), [&] { return m_arrivals >= count; });
}

int Latch::arrivals() const
{
    std::lock_guard lock(m_mutex);
    return m_arrivals;
}

class LatchedConnector::Setup final : public tools::ConnectorSetup {
public:
    explicit Setup(LatchedConnector& owner)
        : m_owner(owner)
    {
    }
    core::Task<tl::expected<bool, tools::ConnectorAuthError>> connect(
        std::optional<core::Json>, bool background) override
    {
        // Counted before the latch, so a connect that is held or cancelled there still counts.
        ++m_owner.m_connects;
        {
            std::lock_guard lock(m_owner.m_mutex);
            m_owner.m_background = background;
        }
        auto passed = co_await m_owner.connect_latch.pass();
        // A failed latch wait becomes a cancelled auth error instead of the stored answer.
        if (!passed)
            co_return tl::unexpected(tools::ConnectorAuthError::cancelled());
        // Taken under the mutex because the test thread may change the answer with
        // set_connect_answer while this task runs.
        std::lock_guard lock(m_owner.m_mutex);
        co_return m_owner.m_connect_answer;
    }
    core::Task<Result<void>> forget() override
    {
        ++m_owner.m_forgets;
        co_return Result<void> {};
    }

private:
    LatchedConnector& m_owner;
};

class LatchedConnector::Session final : public tools::ConnectorSession {
public:
    explicit Session(LatchedConnector& owner)
        : m_owner(owner)
    {
    }
    core::Task<tools::ToolResult<void>> open() override
    {
        ++m_owner.m_opens;
        auto passed = co_await m_owner.open_latch.pass();
        if (!passed)
            co_return tl::unexpected(tools::ToolError::execution_failed("open interrupted"));
        std::lock_guard lock(m_owner.m_mutex);
        co_return m_owner.m_open_answer;
    }
    core::Task<void> close() override
    {
        ++m_owner.m_closes;
        co_return;
    }

private:
    LatchedConnector& m_owner;
};

LatchedConnector::LatchedConnector(std::string id, LatchedConnectorOptions options)
    : m_id(std::move(id))
    , m_connect_answer(std::move(options.connect_answer))
    , m_open_answer(std::move(options.open_answer))
{
    // Setup and Session refer back to *this and are owned by unique_ptr members, so neither
    // outlives the connector.
    if (options.with_setup)
        m_setup = std::make_unique<Setup>(*this);
    if (options.with_session)
        m_session = std::make_unique<Session>(*this);
}

std::optional<bool> LatchedConnector::last_background() const
{
    std::lock_guard lock(m_mutex);
    return m_background;
}

void LatchedConnector::set_connect_answer(tl::expected<bool, tools::ConnectorAuthError> answer)
{
    std::lock_guard lock(m_mutex);
    m_connect_answer = std::move(answer);
}

tools::ConnectorDescriptor LatchedConnector::descriptor() const
{
    tools::ConnectorDescriptor descriptor;
    descriptor.id = m_id;
    descriptor.display_name = m_id;
    return descriptor;
}

tools::StartedCall LatchedConnector::start_call(std::string, core::Json) const
{
    // Every tool call fails at once.
    co_return tl::unexpected(tools::ToolError::execution_failed("no tools"));
}

} // namespace zelvo::test
