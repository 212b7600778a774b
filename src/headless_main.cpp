// zelvo-headless: the program's very start-up (crash reporting, shell assembly, set-up, dispatcher, owners) on
// the headless backend, whose pages are JSON lines on standard input and output. For tests and tools only; the
// product program is zelvo-desktop. Its test-only settings come from the environment, so that they survive a
// restart of the program:
//   ZELVO_HEADLESS_DIALOG_ANSWERS  comma-separated "yes"/"no": the answers of message dialogs, in order
//   ZELVO_HEADLESS_PICKS           '\n'-separated paths: what file and folder pickers answer, in order
//   ZELVO_HEADLESS_NO_SHORTCUTS    non-empty: global hot keys cannot work (as without X11)
//   ZELVO_HEADLESS_REFUSE_SHORTCUTS comma-separated hot keys ("Control+L") that the system refuses
//   ZELVO_HEADLESS_BROWSER_FAILS   an error kind ("NotFound"): opening the browser fails with it
//   ZELVO_HEADLESS_MONITORS        ';'-separated "x,y,width,height" rectangles, the first the primary monitor
//   ZELVO_HEADLESS_UPDATER_PUBKEY  a base64 minisign public-key file: the key update packages must be signed with
//   ZELVO_HEADLESS_UPDATE_MAX_BYTES the largest update package a download accepts (else 512 MiB)
//   ZELVO_HEADLESS_CA_FILE         a PEM file: the Luminance connector checks the service's certificate against it
//   ZELVO_HEADLESS_CONNECT_TO      ','-separated "host:port:connect-host:connect-port" entries: where the
//                                  Luminance connector connects for a host and port
//   ZELVO_HEADLESS_PDF_DEADLINE_MS milliseconds: how long a PDF export waits for its render (else two minutes)

#include "app/run.h"
#include "shell/headless/headless_backend.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

int main(int argc, char** argv)
{
    zelvo::shell::headless::Options options;
    for (const auto& answer : split(env("ZELVO_HEADLESS_DIALOG_ANSWERS"), ','))
        options.dialog_answers.push_back(answer == "yes");
    options.picked_paths = split(env("ZELVO_HEADLESS_PICKS"), '\n');
    options.shortcuts_unavailable = !env("ZELVO_HEADLESS_NO_SHORTCUTS").empty();
    options.refused_shortcuts = split(env("ZELVO_HEADLESS_REFUSE_SHORTCUTS"), ',');
    if (auto failure = env("ZELVO_HEADLESS_BROWSER_FAILS"); !failure.empty())
        options.browser_failure = failure;

    if (auto monitors = env("ZELVO_HEADLESS_MONITORS"); !monitors.empty()) {
        options.monitors.clear();
        for (const auto& rect : split(monitors, ';')) {
            auto numbers = split(rect, ',');
            if (numbers.size() != 4)
                continue;
            zelvo::shell::Bounds bounds { std::atoi(numbers[0].c_str()), std::atoi(numbers[1].c_str()),
                std::atoi(numbers[2].c_str()), std::atoi(numbers[3].c_str()) };
            options.monitors.push_back(zelvo::shell::Monitor { bounds, options.monitors.empty() });
        }
    }

    zelvo::app::RunOptions run_options;
    run_options.log_to_stderr = true;
    run_options.setup.updater_public_key = env("ZELVO_HEADLESS_UPDATER_PUBKEY");
    if (auto most = env("ZELVO_HEADLESS_UPDATE_MAX_BYTES"); !most.empty())
        run_options.setup.update_package_max_bytes = std::strtoull(most.c_str(), nullptr, 10);
    run_options.setup.luminance_test_endpoint.ca_file = env("ZELVO_HEADLESS_CA_FILE");
    run_options.setup.luminance_test_endpoint.connect_to = split(env("ZELVO_HEADLESS_CONNECT_TO"), ',');
    if (auto deadline = env("ZELVO_HEADLESS_PDF_DEADLINE_MS"); !deadline.empty())
        run_options.setup.pdf_render_deadline = std::chrono::milliseconds(std::strtoll(deadline.c_str(), nullptr, 10));
    // Its web views cost nothing, so quick ask is made at the first press unless a test asks for the prepared one.
    run_options.setup.prepare_quick_ask = !env("ZELVO_HEADLESS_PREPARE_QUICK_ASK").empty();
    run_options.make_backend = [options] { return zelvo::shell::headless::make_backend(options); };
    zelvo::app::run_with(argc, argv, std::move(run_options));
}
