// The floors of the round-trip benchmark: the least a program can do that answers JSON-line calls over the same
// pipes as zelvo-headless. Each line is parsed as JSON, its "id" taken and {"id": <id>, "ok": null} written.
//
//   bench_json_lines_echo              one thread: read(2) whatever has arrived, answer every whole line of it,
//                                      write the answers with one write(2). The least possible.
//   bench_json_lines_echo --same-io    the input and output arrangement of zelvo-headless's backend: one thread
//                                      waits in poll(2) for the input and a wake-up event, read(2)s what has
//                                      arrived, answers each whole line with fwrite and flushes once per read. No
//                                      dispatch behind it.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::string answer(std::string_view line)
{
    auto message = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    auto id = message.is_object() && message.contains("id") ? message["id"] : nlohmann::json();
    return "{\"id\":" + id.dump() + ",\"ok\":null}\n";
}

bool write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int one_thread()
{
    std::string input;
    std::string output;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0)
            return 0;
        input.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = input.find('\n', start)) != std::string::npos; start = end + 1)
            output += answer(std::string_view(input).substr(start, end - start));
        input.erase(0, start);
        if (!write_all(1, output))
            return 1;
        output.clear();
    }
}

int same_io()
{
    // The loop's wake-up event: nothing posts here, but the loop waits on it as zelvo-headless's does.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return 1;
    std::string line;
    char buffer[65536];
    for (;;) {
        pollfd waits[2] = { { wake, POLLIN, 0 }, { 0, POLLIN, 0 } };
        if (::poll(waits, 2, -1) < 0)
            continue;
        if (waits[1].revents == 0)
            continue;
        ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0)
            break;
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        for (std::size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
            line.append(chunk.substr(0, newline));
            auto reply = answer(line);
            std::fwrite(reply.data(), 1, reply.size(), stdout);
            line.clear();
            chunk.remove_prefix(newline + 1);
        }
        line.append(chunk);
        std::fflush(stdout);
    }
    ::close(wake);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return argc > 1 && std::strcmp(argv[1], "--same-io") == 0 ? same_io() : one_thread();
}
