#pragma once
// libcurl is loaded and started with the first request of the process (core/http.cpp). A caller that knows a
// request is coming soon, and that the request's wait would hold something up, starts the load early with this.

namespace zelvo::core {

// Loads and starts libcurl on the blocking pool and returns at once. A request sent meanwhile waits for that load
// (it happens once per process); a load that fails is tried by no one again and each request reports its error,
// exactly as when the first request loads it. Any thread.
void load_http_library_soon();

} // namespace zelvo::core
