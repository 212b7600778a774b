// zelvo-desktop as the GUI tests run it: the product's start-up on the GTK backend, with the hosted web application
// at the origin in ZELVO_TEST_WEB_APP (a server of the test's own) instead of the product's.

#include "app/run.h"
#include "shell/gtk/gtk_backend.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    zelvo::app::RunOptions options;
    options.make_backend = [] { return zelvo::shell::gtk::make_gtk_backend({}); };
    if (const char* web_app = std::getenv("ZELVO_TEST_WEB_APP"); web_app && *web_app)
        options.setup.web_app_url = web_app;
    zelvo::app::run_with(argc, argv, std::move(options));
}
