#include "shell/app_inner.h"
#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "support/shell/live_app.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::shell {
namespace {

using core::Json;

// The window "main" with its web view of the same label on the local index page.
void make_main_window(const App& app)
{
    WindowSpec window;
    window.label = "main";
    ASSERT_TRUE(app.create_window(window).has_value());
    WebviewSpec webview;
    webview.label = "main";
    webview.url = "/index.html";
    ASSERT_TRUE(app.create_webview("main", webview).has_value());
}

std::vector<Json> lines_of(FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::vector<Json> lines;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, file) > 0)
        lines.push_back(Json::parse(line, nullptr, false));
    std::free(line);
    return lines;
}

// A command still running when the loop ends answers after its backend is gone: the reply line is written all
// the same, and nothing else of the backend is touched (a sanitizer build would see a use after free).
TEST(HeadlessBackend, AReplyAfterTheBackendIsGoneIsStillWritten)
{
    // The input stays open for the process: the backend's reader may still be reading it when the test ends.
    static FILE* const input = std::tmpfile();
    FILE* output = std::tmpfile();
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    const std::string call = R"({"id":1,"cmd":"slow","webview":"main"})"
                             "\n";
    std::fwrite(call.data(), 1, call.size(), input);
    std::rewind(input);

    Responder held;
    Builder builder;
    builder.invoke_handler([&](const App& app, InvokeRequest& request) {
        held = std::move(request.responder);
        app.exit(0);
        return true;
    });
    headless::Options options;
    options.input = input;
    options.output = output;
    auto app = builder.build(test::config_granting({ "slow" }), headless::make_backend(std::move(options)));
    ASSERT_TRUE(app.has_value()) << app.error().text();
    int code = app->backend().run(*app, [&] { make_main_window(*app); });
    EXPECT_EQ(code, 0);
    app->inner()->backend.reset();

    held.reply_ok(Json("late"));
    auto lines = lines_of(output);
    std::fclose(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Json { { "id", 1 }, { "ok", "late" } }));
}

} // namespace
} // namespace zelvo::shell
