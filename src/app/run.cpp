#include "app/run.h"

#include <cstdio>
#include <cstdlib>

namespace zelvo::app {

void run(int, char**)
{
    std::fputs("zelvo-desktop: the desktop shell is not built yet\n", stderr);
    std::exit(1);
}

} // namespace zelvo::app
