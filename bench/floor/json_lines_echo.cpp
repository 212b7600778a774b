// The floor of the round-trip benchmark: the least a program can do that answers JSON-line calls over the same
// pipes as zelvo-headless. It reads standard input, parses each line as JSON, takes its "id" and writes
// {"id": <id>, "ok": null}; the replies to all lines of one read go out in one write. One thread, no dispatch.

#include <nlohmann/json.hpp>

#include <string>

#include <unistd.h>

namespace {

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

} // namespace

int main()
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
        for (std::size_t end; (end = input.find('\n', start)) != std::string::npos; start = end + 1) {
            auto message = nlohmann::json::parse(input.begin() + static_cast<std::ptrdiff_t>(start),
                input.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            auto id = message.is_object() && message.contains("id") ? message["id"] : nlohmann::json();
            output.append("{\"id\":").append(id.dump()).append(",\"ok\":null}\n");
        }
        input.erase(0, start);
        if (!write_all(1, output))
            return 1;
        output.clear();
    }
}
