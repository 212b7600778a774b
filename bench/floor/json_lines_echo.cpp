// The floors of the round-trip benchmark: the least a program can do that answers JSON-line calls over the same
// pipes as zelvo-headless. Each line is parsed as JSON, its "id" taken and {"id": <id>, "ok": null} written.
//
//   bench_json_lines_echo              one thread: read(2) whatever has arrived, answer every whole line of it,
//                                      write the answers with one write(2). The least possible.
//   bench_json_lines_echo --same-io    the input and output arrangement of zelvo-headless's backend: a reader
//                                      thread takes lines with fgets and hands each to the answering thread
//                                      through a locked queue; that thread answers with fwrite and flushes once it
//                                      has answered all the lines it found queued. No dispatch behind it.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::string> queue;
    bool ended = false;
    std::thread reader([&] {
        char buffer[65536];
        std::string line;
        while (std::fgets(buffer, sizeof buffer, stdin)) {
            line.append(buffer);
            if (line.back() != '\n')
                continue;
            line.pop_back();
            std::lock_guard lock(mutex);
            queue.push_back(std::move(line));
            line.clear();
            ready.notify_all();
        }
        std::lock_guard lock(mutex);
        ended = true;
        ready.notify_all();
    });
    std::unique_lock lock(mutex);
    for (;;) {
        ready.wait(lock, [&] { return ended || !queue.empty(); });
        if (queue.empty())
            break;
        auto batch = std::move(queue);
        queue.clear();
        lock.unlock();
        for (const auto& line : batch) {
            auto reply = answer(line);
            std::fwrite(reply.data(), 1, reply.size(), stdout);
        }
        std::fflush(stdout);
        lock.lock();
    }
    lock.unlock();
    reader.join();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return argc > 1 && std::strcmp(argv[1], "--same-io") == 0 ? same_io() : one_thread();
}
