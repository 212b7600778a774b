/*
 * A scripted tool connector for tests. The setters fill, under one mutex, a queue of answers, a
 * fallback answer function, a status and a tool list. run records each call, then answers from the
 * front of the queue first, else with the function, else by echoing the tool and its input.
 * start_call passes run's task on as the started call, and await_call blocks a plain thread until
 * it ends. Session adds each close() to the connector's atomic counter, which session_closes
 * reads.
 */
#include "support/tools/scripted_connector.h"

#include "tools/registry/tool_registry.h"

namespace zelvo::test {

using core::Json;

// Holds a reference to the connector's counter, so the connector must outlive the session; open()
// always succeeds.
class ScriptedConnector::Session final : public tools::ConnectorSession {
public:
    explicit Session(std::atomic<int>& closes)
        : m_closes(closes)
    {
    }
    core::Task<tools::ToolResult<void>> open() override { co_return tools::ToolResult<void> {}; }
    core::Task<void> close() override
    {
        ++m_closes;
        co_return;
    }

private:
    std::atomic<int>& m_closes;
};

ScriptedConnector::ScriptedConnector(std::string id, std::vector<tools::ToolDefinition> tools)
    : m_id(std::move(id))
    , m_tools(std::move(tools))
{
}

void ScriptedConnector::queue_answer(tools::ToolResult<Json> answer)
{
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(answer));
}

void ScriptedConnector::answer_with(Answer answer)
{
    std::lock_guard lock(m_mutex);
    m_answer = std::move(answer);
}

void ScriptedConnector::set_status(std::optional<std::string> status)
{
    std::lock_guard lock(m_mutex);
    m_status = std::move(status);
}

void ScriptedConnector::set_tools(std::vector<tools::ToolDefinition> tools)
{
    std::lock_guard lock(m_mutex);
    m_tools = std::move(tools);
}

// Each call replaces the earlier session, but m_closes is kept, so the closes of every session
// made add up.
void ScriptedConnector::with_session()
{
    m_session = std::make_unique<Session>(m_closes);
}

std::vector<std::string> ScriptedConnector::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

tools::ConnectorDescriptor ScriptedConnector::descriptor() const
{
    tools::ConnectorDescriptor descriptor;
    descriptor.id = m_id;
    descriptor.display_name = m_id;
    return descriptor;
}

std::shared_ptr<const std::vector<tools::ToolDefinition>> ScriptedConnector::shared_tools() const
{
    std::lock_guard lock(m_mutex);
    // Hands out a copy of the list taken under the lock, so a later set_tools leaves a list
    // already handed out unchanged.
    return std::make_shared<const std::vector<tools::ToolDefinition>>(m_tools);
}

// Unless set_fingerprints(true) was called, no tool has a fingerprint; otherwise only a listed
// name has one, taken from the first tool of that name.
std::optional<std::string> ScriptedConnector::tool_fingerprint(std::string_view tool_name) const
{
    if (!m_fingerprints)
        return std::nullopt;
    const auto listed = shared_tools();
    for (const auto& tool : *listed) {
        if (tool.name == tool_name)
            return tools::tool_definition_fingerprint(tool);
    }
    return std::nullopt;
}

std::optional<std::string> ScriptedConnector::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

tools::StartedCall ScriptedConnector::start_call(std::string tool_name, Json input) const
{
    return run(std::move(tool_name), std::move(input));
}

core::Task<tools::ToolResult<Json>> ScriptedConnector::run(std::string tool_name, Json input) const
{
    std::optional<tools::ToolResult<Json>> queued;
    // Empty unless it is copied from m_answer below, so a queued answer wins over the function.
    Answer answer;
    {
        std::lock_guard lock(m_mutex);
        // For example, tool "echo" with input {"a":1} is recorded as "echo {\"a\":1}", before any
        // answer is chosen, so failing calls are recorded too.
        m_calls.push_back(tool_name + " " + input.dump());
        if (!m_answers.empty()) {
            queued.emplace(std::move(m_answers.front()));
            m_answers.pop_front();
        } else {
            answer = m_answer;
        }
    }
    // The lock is already released here, so it is never held across the co_await on the answer
    // function.
    if (queued)
        co_return std::move(*queued);
    if (answer) {
        auto outcome = co_await answer(std::move(tool_name), std::move(input));
        co_return outcome;
    }
    // With nothing queued and no function, "echo" with {"a":1} answers
    // {"input":{"a":1},"tool":"echo"}.
    co_return Json { { "input", std::move(input) }, { "tool", std::move(tool_name) } };
}

namespace {
core::Task<Result<tools::ToolResult<Json>>> as_result(tools::StartedCall call)
{
    auto outcome = co_await std::move(call);
    co_return outcome;
}
} // namespace

tools::ToolResult<Json> await_call(tools::StartedCall call)
{
    // value() unwraps the Result that block_on returns; the tool's own outcome, success or error,
    // is inside it.
    return core::block_on(as_result(std::move(call))).value();
}

tools::ToolDefinition tool_named(std::string name, tools::ToolPolicy policy, std::optional<bool> read_only)
{
    tools::ToolDefinition tool;
    tool.name = std::move(name);
    tool.description = "a tool of the test";
    tool.input_schema = Json { { "type", "object" } };
    tool.read_only = read_only;
    tool.policy = policy;
    return tool;
}

} // namespace zelvo::test
