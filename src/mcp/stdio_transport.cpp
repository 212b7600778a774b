#include "mcp/stdio_transport.h"

#include "core/async_mutex.h"
#include "core/log.h"

#include <atomic>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::mcp {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The server's pipes: a message up to this size goes across in one write and is read in few reads, where the
// default 64 KiB pipe takes a wake-up of the other side for each 64 KiB.
constexpr std::size_t kPipeCapacity = 256 * 1024;

void strip_carriage_return(std::string& line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
}

// Reads the server's standard error to its end, handing every line over. Owns its pipe, so it shares nothing
// with the transport and ends by itself when the child's group is gone.
core::Task<void> forward_stderr(
    core::ChildOutput output, std::function<void(std::string)> on_line, std::size_t line_cap)
{
    std::string pending;
    std::vector<char> buffer(8192);
    for (;;) {
        auto read = co_await output.read_some(std::span<char>(buffer));
        if (!read || *read == 0)
            break;
        pending.append(buffer.data(), *read);
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            std::string line = pending.substr(start, end - start);
            strip_carriage_return(line);
            on_line(std::move(line));
            start = end + 1;
        }
        pending.erase(0, start);
        while (pending.size() > line_cap) {
            on_line(pending.substr(0, line_cap));
            pending.erase(0, line_cap);
        }
    }
    if (!pending.empty()) {
        strip_carriage_return(pending);
        on_line(std::move(pending));
    }
}

class StdioTransport final : public Transport {
public:
    StdioTransport(core::ChildProcess child, core::ChildInput input, core::ChildOutput output, std::size_t line_cap)
        : m_child(std::move(child))
        , m_input(std::move(input))
        , m_output(std::move(output))
        , m_line_cap(line_cap)
    {
    }

    // The ChildProcess member kills the group and reaps the child when it is dropped.
    ~StdioTransport() override = default;

    core::Task<Result<void>> send(std::string message) override
    {
        if (m_closed.load())
            co_return fail(Error(ErrorKind::Closed, "the connection to the server is closed"));
        message.push_back('\n');
        auto guard = co_await m_write_mutex.lock();
        auto written = co_await m_input.write_all(message);
        if (!written)
            co_return fail(
                Error(ErrorKind::Io, "could not write to the server: " + std::string(written.error().text())));
        co_return Result<void> {};
    }

    core::Task<Result<std::optional<std::string>>> receive() override
    {
        for (;;) {
            // Empty lines between messages carry nothing and are skipped.
            for (auto end = m_buffer.find('\n', m_scanned); end != std::string::npos;
                 end = m_buffer.find('\n', m_scanned)) {
                if (end > m_line_cap)
                    co_return fail(too_long());
                std::string line;
                if (end + 1 == m_buffer.size()) {
                    // The whole buffer is this line (the usual case): it is taken, not copied.
                    line = std::exchange(m_buffer, {});
                    line.pop_back();
                } else {
                    line = m_buffer.substr(0, end);
                    m_buffer.erase(0, end + 1);
                }
                m_scanned = 0;
                strip_carriage_return(line);
                if (line.find_first_not_of(" \t") != std::string::npos)
                    co_return std::optional<std::string>(std::move(line));
            }
            m_scanned = m_buffer.size();
            if (m_buffer.size() > m_line_cap)
                co_return fail(too_long());
            auto read = co_await m_output.read_some(std::span<char>(m_chunk));
            if (!read)
                co_return fail(
                    Error(ErrorKind::Io, "could not read from the server: " + std::string(read.error().text())));
            if (*read == 0) {
                // The server's output ended: a last line without its line end still counts.
                std::string rest = std::exchange(m_buffer, {});
                m_scanned = 0;
                strip_carriage_return(rest);
                if (rest.find_first_not_of(" \t") != std::string::npos)
                    co_return std::optional<std::string>(std::move(rest));
                co_return std::optional<std::string> {};
            }
            m_buffer.append(m_chunk.data(), *read);
            // A read that filled the chunk had more behind it: a server that sends large messages gets a chunk as
            // large as its pipe, so that one message takes one read rather than one per 64 KiB.
            if (*read == m_chunk.size() && m_chunk.size() < kPipeCapacity)
                m_chunk.resize(kPipeCapacity);
        }
    }

    void close() noexcept override
    {
        if (m_closed.exchange(true))
            return;
        if (auto killed = m_child.kill_group(); !killed)
            log::warn(kLogTarget, "could not stop the server's processes: {}", killed.error().text());
    }

private:
    Error too_long() const
    {
        return Error::message("the server sent a line longer than " + std::to_string(m_line_cap) + " bytes");
    }

    core::ChildProcess m_child;
    core::ChildInput m_input;
    core::ChildOutput m_output;
    std::size_t m_line_cap;
    core::AsyncMutex m_write_mutex;
    std::atomic<bool> m_closed { false };
    std::vector<char> m_chunk = std::vector<char>(kReadChunk); // grows to kPipeCapacity, see receive
    std::string m_buffer; // bytes read past the last complete line
    std::size_t m_scanned { 0 }; // how much of m_buffer is known to hold no line end
};

} // namespace

core::Task<Result<std::unique_ptr<Transport>>> start_stdio_transport(StdioServerSpec spec)
{
    core::ChildSpec child_spec;
    child_spec.program = std::move(spec.program);
    child_spec.args = std::move(spec.args);
    child_spec.workdir = std::move(spec.workdir);
    child_spec.environment = std::move(spec.environment);
    child_spec.stdin_mode = core::ChildStdio::Pipe;
    child_spec.stdout_mode = core::ChildStdio::Pipe;
    child_spec.stderr_mode = spec.on_stderr_line ? core::ChildStdio::Pipe : core::ChildStdio::Null;
    child_spec.pipe_capacity = kPipeCapacity;
    auto spawned = co_await core::ChildProcess::spawn(std::move(child_spec));
    auto child = CO_TRY(spawned);
    auto input = child.take_stdin();
    auto output = child.take_stdout();
    if (!input || !output)
        co_return fail(Error(ErrorKind::Internal, "the server's pipes were not created"));
    if (spec.on_stderr_line) {
        if (auto errors = child.take_stderr())
            core::spawn(forward_stderr(std::move(*errors), std::move(spec.on_stderr_line), spec.line_cap));
    }
    co_return std::unique_ptr<Transport>(
        std::make_unique<StdioTransport>(std::move(child), std::move(*input), std::move(*output), spec.line_cap));
}

} // namespace zelvo::mcp
