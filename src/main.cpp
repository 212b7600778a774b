// zelvo-desktop: the product program.

#include "app/run.h"

#if ZELVO_WITH_GTK
#include "shell/gtk/gtk_backend.h"
#else
#include "shell/headless/headless_backend.h"
#endif

int main(int argc, char** argv)
{
    zelvo::app::RunOptions options;
#if ZELVO_WITH_GTK
    options.make_backend = [] { return zelvo::shell::gtk::make_gtk_backend({}); };
#else
    // A build without GTK has no display: its pages are the JSON-lines bridge on standard input and output.
    options.log_to_stderr = true;
    options.make_backend = [] { return zelvo::shell::headless::make_backend({}); };
#endif
    zelvo::app::run_with(argc, argv, std::move(options));
}
