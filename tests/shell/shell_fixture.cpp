/*
 * Helpers that run a shell inside a test with the headless backend. run_headless writes the input
 * text to a temporary file and builds the shell from the caller's Builder. The backend reads that
 * file and writes to a second temporary file. After the loop it drops the backend and reads the
 * output back into a HeadlessRun as parsed JSON lines. config_granting supplies the permissions
 * the pages need, and make_main_window is meant to run from on_ready, on the loop's thread.
 */
#include "shell/shell_fixture.h"

#include "shell/app_inner.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace zelvo::test {

using core::Json;

// One scoped permission, "test:allow-all", covers exactly `commands`, and the single capability
// binds it to local pages of every window through the "*" window pattern.
shell::AppConfig config_granting(const std::vector<std::string>& commands, Json plugin_settings)
{
    shell::AppConfig config;
    config.product_name = "Zelvo";
    config.identifier = "com.korvan.zelvo";
    config.version = "0.5.11";
    config.plugin_settings = std::move(plugin_settings);
    config.catalog.add_scoped("test:allow-all", commands);
    shell::Capability capability;
    capability.identifier = "test";
    capability.local = true;
    capability.windows = { "*" };
    capability.permissions = { "test:allow-all" };
    config.capabilities.push_back(capability);
    return config;
}

// Returns the first line whose "id" equals `id`; lines without an "id" field, such as events, are
// passed over.
std::optional<Json> HeadlessRun::reply(int id) const
{
    for (const auto& line : lines)
        if (line.contains("id") && line["id"] == id)
            return line;
    return std::nullopt;
}

std::vector<Json> HeadlessRun::events() const
{
    return with("event");
}

// Non-object lines are skipped before contains() is asked, so a stray number or string in the
// output never matches a key.
std::vector<Json> HeadlessRun::with(const std::string& key) const
{
    std::vector<Json> found;
    for (const auto& line : lines)
        if (line.is_object() && line.contains(key))
            found.push_back(line);
    return found;
}

HeadlessRun run_headless(shell::Builder& builder, shell::AppConfig config, shell::headless::Options options,
    const std::string& input, std::function<void(const shell::App&)> on_ready)
{
    HeadlessRun run;
    // Both are anonymous temporaries that go away when closed. The input must be written and
    // rewound before the backend reads it, or the backend would see end of file at once and answer
    // nothing.
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    if (!in || !out) {
        ADD_FAILURE() << "no temporary file";
        // On any early return, exit_code keeps its default of -1 and lines stays empty.
        return run;
    }
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    options.input = in;
    options.output = out;

    auto app = builder.build(std::move(config), shell::headless::make_backend(std::move(options)));
    if (!app) {
        ADD_FAILURE() << "the shell was not built: " << app.error().text();
        std::fclose(in);
        std::fclose(out);
        return run;
    }
    // The exit code is whatever the backend's loop returns; on_ready is optional and runs inside
    // the loop's start.
    run.exit_code = app->backend().run(*app, [&] {
        if (on_ready)
            on_ready(*app);
    });
    // The headless backend keeps a handle of the application after its loop; the product ends the process
    // there, a test ends the shell by dropping the backend, which breaks that cycle.
    app->inner()->backend.reset();

    // Reading goes through the same FILE the backend wrote to, so buffered output is flushed and
    // the position moved back to the start first.
    std::fflush(out);
    std::rewind(out);
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, out)) > 0) {
        std::string text(line, static_cast<size_t>(length));
        auto parsed = Json::parse(text, nullptr, false);
        // A line that is not JSON fails the test and is left out of `lines`, so the indexes of
        // later lines shift.
        if (parsed.is_discarded())
            ADD_FAILURE() << "the backend wrote a line that is not JSON: " << text;
        else
            run.lines.push_back(std::move(parsed));
    }
    std::free(line);
    std::fclose(in);
    std::fclose(out);
    return run;
}

// ASSERT_TRUE here returns only from this helper on failure; the caller keeps running and may need
// to check for a fatal failure itself.
void make_main_window(const shell::App& app, const std::vector<std::string>& extra_webviews)
{
    shell::WindowSpec window;
    window.label = "main";
    ASSERT_TRUE(app.create_window(window).has_value());
    shell::WebviewSpec webview;
    webview.label = "main";
    webview.url = "/index.html";
    ASSERT_TRUE(app.create_webview("main", webview).has_value());
    for (const auto& label : extra_webviews) {
        shell::WebviewSpec extra;
        extra.label = label;
        extra.url = "/index.html";
        ASSERT_TRUE(app.create_webview("main", extra).has_value());
    }
}

} // namespace zelvo::test
