#pragma once

#include "shell/app.h"

#include <string>

namespace zelvo::shell {

// App::restart, but the new process runs `program` (an absolute path) with the same arguments after it, in place
// of the running executable: after an update, the launcher that starts the newly installed version. Any thread.
void restart_through(const App& app, std::string program);

} // namespace zelvo::shell
