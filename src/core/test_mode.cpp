/*
 * Test mode holds only while the environment variable is set and not empty.
 */
#include "core/test_mode.h"

#include <cstdlib>

namespace zelvo {

bool is_e2e_testing()
{
    const char* value = std::getenv("ZELVO_E2E_TESTING");
    return value != nullptr && value[0] != '\0';
}

} // namespace zelvo
