#pragma once

namespace zelvo {

// Test mode: the environment variable ZELVO_E2E_TESTING is present and not empty. Read anew at every call
// (nothing is cached); safe from any thread.
bool is_e2e_testing();

} // namespace zelvo
