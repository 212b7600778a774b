#pragma once

#include <cstdint>

namespace zelvo::test {

// A loopback port nobody listens on right now (the system's pick, released again).
std::uint16_t free_port();

} // namespace zelvo::test
