#pragma once

namespace zelvo::app {

// The process entry: sets up crash reporting (unless in test mode), logging, the desktop shell and its event
// loop, and ends the process. Never returns. Called once, by main, on the main thread.
[[noreturn]] void run(int argc, char** argv);

} // namespace zelvo::app
