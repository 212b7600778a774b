#pragma once
// A connector whose tools, status, facets and answers a test sets, for driving the registry and the dispatch
// with the real code around it. Every call it receives is recorded.

#include "core/json.h"
#include "core/runtime.h"
#include "tools/registry/connector.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::test {

class ScriptedConnector final : public tools::Connector {
public:
    using Answer = std::function<core::Task<tools::ToolResult<core::Json>>(std::string tool, core::Json input)>;

    explicit ScriptedConnector(std::string id, std::vector<tools::ToolDefinition> tools = {});

    // What the next calls answer, in order; when none is queued, the call answers {"tool": name, "input": input}.
    void queue_answer(tools::ToolResult<core::Json> answer);
    // A function that answers every call (after the queued answers are used up).
    void answer_with(Answer answer);

    void set_status(std::optional<std::string> status);
    void set_vetted(bool vetted) { m_vetted = vetted; }
    void set_exposure(tools::ToolExposure exposure) { m_exposure = exposure; }
    void set_read_only_calls(bool read_only) { m_read_only_calls = read_only; }
    // What tool_handling answers for every call (default: logged, plain, previewed as it is).
    void set_handling(tools::ToolHandling handling) { m_handling = handling; }
    // Answers tool fingerprints as a tool server does: those of its listed tools (default: none).
    void set_fingerprints(bool answered) { m_fingerprints = answered; }
    void set_tools(std::vector<tools::ToolDefinition> tools);
    // Takes calls of its listed tools only, as a connector with a fixed list does (default: of every name, as a
    // tool server does).
    void set_only_listed_tools(bool only_listed) { m_only_listed = only_listed; }
    // Gives the connector a session facet whose close() is counted.
    void with_session();

    // The calls that reached the connector, as "tool input-json".
    std::vector<std::string> calls() const;
    int session_closes() const { return m_closes.load(); }

    std::string_view id() const override { return m_id; }
    tools::ConnectorDescriptor descriptor() const override;
    std::shared_ptr<const std::vector<tools::ToolDefinition>> shared_tools() const override;
    std::optional<std::string> tool_fingerprint(std::string_view tool_name) const override;
    bool offers_tool(std::string_view tool_name) const override
    {
        return !m_only_listed || tools::Connector::offers_tool(tool_name);
    }
    std::optional<std::string> status() const override;
    bool is_vetted() const override { return m_vetted; }
    tools::ToolExposure tool_exposure(std::string_view) const override { return m_exposure; }
    tools::ToolHandling tool_handling(std::string_view, const core::Json&) const override { return m_handling; }
    bool is_read_only_call(std::string_view, const core::Json&) const override { return m_read_only_calls; }
    tools::ConnectorSession* session() const override { return m_session.get(); }

protected:
    tools::StartedCall start_call(std::string tool_name, core::Json input) const override;

private:
    class Session;
    core::Task<tools::ToolResult<core::Json>> run(std::string tool_name, core::Json input) const;

    const std::string m_id;
    mutable std::mutex m_mutex;
    std::vector<tools::ToolDefinition> m_tools;
    std::optional<std::string> m_status;
    mutable std::deque<tools::ToolResult<core::Json>> m_answers;
    Answer m_answer;
    mutable std::vector<std::string> m_calls;
    bool m_vetted { true };
    bool m_read_only_calls { false };
    bool m_fingerprints { false };
    bool m_only_listed { false };
    tools::ToolExposure m_exposure;
    tools::ToolHandling m_handling;
    std::unique_ptr<tools::ConnectorSession> m_session;
    mutable std::atomic<int> m_closes { 0 };
};

// Runs a started call to its end from a thread outside the run time (block_on takes only Result tasks).
tools::ToolResult<core::Json> await_call(tools::StartedCall call);

// A tool definition with an empty object schema and the given policy.
tools::ToolDefinition tool_named(
    std::string name, tools::ToolPolicy policy = tools::ToolPolicy::Ask, std::optional<bool> read_only = std::nullopt);

} // namespace zelvo::test
