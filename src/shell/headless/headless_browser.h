#pragma once
// The browser of the headless backend: opening a URL writes {"open_browser": "<url>"}, or fails with the error
// kind a test configured. Private to the headless backend; any thread.

#include "shell/headless/output.h"
#include "shell/services.h"

#include <memory>
#include <optional>
#include <string>

namespace zelvo::shell::headless {

class HeadlessBrowser final : public BrowserOpener {
public:
    HeadlessBrowser(std::shared_ptr<Output> out, std::optional<std::string> failure)
        : m_out(std::move(out))
        , m_failure(std::move(failure))
    {
    }
    Result<void> open(const std::string& url) override;

private:
    std::shared_ptr<Output> m_out;
    std::optional<std::string> m_failure;
};

} // namespace zelvo::shell::headless
