#pragma once
// A real application (Builder + headless backend) whose event loop runs on a thread of its own for the whole
// test, so that code which hops to the main thread (App::on_main, post_to_main) runs as in the product. The test
// thread plays a page or a caller on another thread; on_main runs work on the loop's thread and waits for it.
//
// The loop ends when the fixture is destroyed. The application itself is left alive until the process ends:
// tasks that a test started may still hold a copy of it and post to its loop.

#include "core/json.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"

#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace zelvo::test {

class LiveApp {
public:
    explicit LiveApp(shell::headless::Options options = {});
    ~LiveApp();
    LiveApp(const LiveApp&) = delete;
    LiveApp& operator=(const LiveApp&) = delete;

    shell::App& app() { return m_app; }
    const shell::App& app() const { return m_app; }

    // Runs `work` on the loop's thread and returns its result once it has run.
    template <typename F> std::invoke_result_t<F> on_main(F work) const
    {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        m_app.post_to_main([promise, work = std::move(work)]() mutable {
            if constexpr (std::is_void_v<R>) {
                work();
                promise->set_value();
            } else {
                promise->set_value(work());
            }
        });
        return future.get();
    }

    // What the backend has written so far, one JSON value a line (after the loop has finished the work posted
    // before this call).
    std::vector<core::Json> lines() const;
    // The lines that hold `key`.
    std::vector<core::Json> lines_with(std::string_view key) const;

private:
    std::FILE* m_output { nullptr };
    int m_input_writer { -1 };
    std::thread m_loop;
    shell::App m_app;
};

} // namespace zelvo::test
