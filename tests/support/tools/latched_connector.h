#pragma once
// A connector with a setup and, optionally, a session whose connect and open each wait on a latch the test
// releases, so that a test can hold a connect at a known step, race a cancel or a second change against it, and
// count what reached the connector. The waits are the run time's own, so a cancelled connect ends them.

#include "core/json.h"
#include "core/runtime.h"
#include "core/watch.h"
#include "tools/registry/connector.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace zelvo::test {

// A gate a task waits at until the test opens it; the test can wait until a task has arrived.
class Latch {
public:
    // Open: tasks pass without waiting.
    explicit Latch(bool open = true);
    void close() { m_open.set(false); }
    void open() { m_open.set(true); }
    // Waits (as a task) until the latch is open; Cancelled when the task is cancelled meanwhile.
    core::Task<Result<void>> pass();
    // Blocks the test thread until `count` tasks have arrived at the latch in all; false after a minute.
    bool wait_arrivals(int count);
    int arrivals() const;

private:
    core::Watch<bool> m_open;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    int m_arrivals { 0 };
};

struct LatchedConnectorOptions {
    bool with_setup { true };
    bool with_session { false };
    // What the setup's connect answers once its latch passes: whether it stored credentials, or its error.
    tl::expected<bool, tools::ConnectorAuthError> connect_answer { false };
    tools::ToolResult<void> open_answer {};
};

class LatchedConnector final : public tools::Connector {
public:
    LatchedConnector(std::string id, LatchedConnectorOptions options = {});

    Latch connect_latch; // the setup's connect waits here
    Latch open_latch; // the session's open waits here

    int connects() const { return m_connects.load(); } // setup connects that reached the connector
    int forgets() const { return m_forgets.load(); }
    int opens() const { return m_opens.load(); }
    int closes() const { return m_closes.load(); }
    std::optional<bool> last_background() const;
    void set_connect_answer(tl::expected<bool, tools::ConnectorAuthError> answer);

    std::string_view id() const override { return m_id; }
    tools::ConnectorDescriptor descriptor() const override;
    std::shared_ptr<const std::vector<tools::ToolDefinition>> shared_tools() const override
    {
        return std::make_shared<const std::vector<tools::ToolDefinition>>();
    }
    tools::ToolExposure tool_exposure(std::string_view) const override { return {}; }
    tools::ToolHandling tool_handling(std::string_view, const core::Json&) const override { return {}; }
    tools::ConnectorSetup* setup() const override { return m_setup.get(); }
    tools::ConnectorSession* session() const override { return m_session.get(); }

protected:
    tools::StartedCall start_call(std::string tool_name, core::Json input) const override;

private:
    class Setup;
    class Session;
    const std::string m_id;
    mutable std::mutex m_mutex;
    tl::expected<bool, tools::ConnectorAuthError> m_connect_answer;
    tools::ToolResult<void> m_open_answer;
    std::optional<bool> m_background;
    std::atomic<int> m_connects { 0 };
    std::atomic<int> m_forgets { 0 };
    std::atomic<int> m_opens { 0 };
    std::atomic<int> m_closes { 0 };
    std::unique_ptr<tools::ConnectorSetup> m_setup;
    std::unique_ptr<tools::ConnectorSession> m_session;
};

} // namespace zelvo::test
