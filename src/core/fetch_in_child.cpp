#include "core/fetch_child.h"

#include "core/child_process.h"

#include <fmt/format.h>

#include <utility>

namespace zelvo::core {

namespace {

// The largest answer read: a body beyond it fails the request rather than growing this process without bound.
constexpr std::size_t kMaxAnswerBody = 16 * 1024 * 1024;
// The header line is a few dozen bytes; an error text a few hundred.
constexpr std::size_t kMaxAnswerHeader = 64 * 1024;
// What the child writes on stderr is kept for the error text of an answer that never came.
constexpr std::size_t kMaxChildStderr = 4 * 1024;
// The child ends its transfer at the request's time-out; past it by this much it is taken for hung and killed.
constexpr std::chrono::seconds kFetchGrace { 5 };

// The first line of what the child wrote on stderr, for an error text.
std::string first_stderr_line(std::string_view text)
{
    auto end = text.find('\n');
    return std::string(text.substr(0, end));
}

std::string describe_child_exit(const ExitStatus& status)
{
    if (status.how == ExitStatus::How::Signalled)
        return fmt::format("ended by signal {}", status.value);
    return fmt::format("exited with code {}", status.value);
}

} // namespace

Task<Result<HttpResponse>> fetch_in_child(std::filesystem::path program, FetchRequest request)
{
    ChildSpec spec;
    spec.program = program;
    // curl takes its proxy from the environment (http_proxy, https_proxy, no_proxy).
    spec.environment = InheritEnvironment {};
    spec.stdin_mode = ChildStdio::Pipe;
    spec.stdout_mode = ChildStdio::Pipe;
    spec.stderr_mode = ChildStdio::Pipe;
    auto spawned = co_await ChildProcess::spawn(std::move(spec));
    if (!spawned)
        co_return fail(
            Error(ErrorKind::Io, fmt::format("could not start {}: {}", program.string(), spawned.error().text())));
    // From here on the child dies with this frame: dropping a ChildProcess kills its group.
    ChildProcess child = std::move(*spawned);
    auto input = child.take_stdin();
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    if (!input || !out || !err)
        co_return fail(Error(ErrorKind::Internal, "the pipes of " + std::string(kFetchProgramName) + " were not made"));

    // The request is far below a pipe's capacity: written whole at once. A child that died first breaks the pipe;
    // what it said then comes with its exit below.
    const std::string line = encode_fetch_request(request);
    auto written = co_await input->write_all(line);
    input->close();

    const auto limit = request.timeout + kFetchGrace;
    auto collecting = collect_child_run(child, *out, *err, kMaxAnswerHeader + kMaxAnswerBody + 1, kMaxChildStderr);
    auto finished = co_await with_timeout(std::move(collecting), limit);
    if (!finished) {
        auto killed = child.kill_group();
        std::string text = finished.error().kind() == ErrorKind::Timeout
            ? fmt::format("{} did not answer within {} ms", kFetchProgramName,
                std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())
            : fmt::format("reading the answer of {} failed: {}", kFetchProgramName, finished.error().text());
        if (!killed)
            text += "; it could not be stopped: " + killed.error().text();
        co_return fail(Error(ErrorKind::Internal, std::move(text)));
    }
    const ChildRun& run = *finished;
    if (run.stdout_output.cut())
        co_return fail(Error(ErrorKind::Internal,
            fmt::format(
                "the answer of {} is larger than {} bytes", kFetchProgramName, kMaxAnswerHeader + kMaxAnswerBody)));
    auto answer = parse_fetch_answer(run.stdout_output.bytes);
    const bool ended_itself
        = run.status.how == ExitStatus::How::Exited && run.status.value >= 0 && run.status.value <= 2;
    if (answer || answer.error().kind() != ErrorKind::Internal || ended_itself)
        co_return answer;
    // Died without a whole answer (a crash, a kill): how it ended says more than the bytes it left.
    std::string text = fmt::format("{} {} without a whole answer", kFetchProgramName, describe_child_exit(run.status));
    if (!written)
        text += " (its input: " + written.error().text() + ")";
    if (auto said = first_stderr_line(run.stderr_output.bytes); !said.empty())
        text += ": " + said;
    co_return fail(Error(ErrorKind::Internal, std::move(text)));
}

} // namespace zelvo::core
