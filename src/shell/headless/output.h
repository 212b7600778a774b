#pragma once
// The headless backend's output: whole JSON lines, from any thread. Private to the headless backend.

#include "core/json.h"

#include <cstdio>
#include <mutex>
#include <string_view>

namespace zelvo::shell::headless {

class Output {
public:
    explicit Output(FILE* file)
        : m_file(file)
    {
    }
    // `value` as one line of compact JSON (invalid UTF-8 replaced).
    void line(const core::Json& value);
    void raw_line(std::string_view text);
    // While the loop drains a burst of work, lines are flushed once at its end instead of one by one.
    void set_batching(bool on);

private:
    std::mutex m_mutex;
    FILE* m_file;
    bool m_batching { false };
};

} // namespace zelvo::shell::headless
