#include "live/live_app.h"

#include "shell/builder.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace zelvo::test {

LiveApp::LiveApp(shell::headless::Options options)
{
    int input[2];
    if (::pipe(input) != 0) {
        ADD_FAILURE() << "no pipe for the loop's input";
        return;
    }
    m_input_writer = input[1];
    m_output = std::tmpfile();
    // The loop quits when its input ends: the pipe stays open until the destructor closes it.
    options.input = ::fdopen(input[0], "r");
    options.output = m_output;
    auto built = shell::Builder().build(shell::AppConfig {}, shell::headless::make_backend(std::move(options)));
    if (!built) {
        ADD_FAILURE() << "the shell was not built: " << built.error().text();
        return;
    }
    m_app = *built;
    m_loop = std::thread([app = m_app] { app.backend().run(app, [] {}); });
}

LiveApp::~LiveApp()
{
    if (m_input_writer >= 0)
        ::close(m_input_writer);
    if (m_loop.joinable())
        m_loop.join();
    // The backend, the application and the output file are left for the end of the process (see the header).
}

std::vector<core::Json> LiveApp::lines() const
{
    // One empty round trip: the loop flushes its output at the end of each batch of work, so everything written
    // by work posted earlier is in the file once this returns.
    on_main([] {});
    on_main([] {});
    std::vector<core::Json> lines;
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        auto n = ::pread(::fileno(m_output), buffer, sizeof buffer, offset);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        start = end + 1;
        auto parsed = core::parse_strict_json(line);
        if (!parsed)
            ADD_FAILURE() << "the backend wrote a line that is not JSON: " << line;
        else
            lines.push_back(std::move(*parsed));
    }
    return lines;
}

std::vector<core::Json> LiveApp::lines_with(std::string_view key) const
{
    std::vector<core::Json> found;
    for (auto& line : lines())
        if (line.is_object() && line.contains(key))
            found.push_back(std::move(line));
    return found;
}

} // namespace zelvo::test
